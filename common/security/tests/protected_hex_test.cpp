// protected_hex_test.cpp: secrets round-trip through their hex form; another
// entropy, a changed digit or an odd length give the empty text.
#include "common/security/protected_hex.h"

#include <gtest/gtest.h>

#include "platform/machine/test_root.h"

namespace {

TEST(protected_hex, round_trips_and_fails_only_as_empty)
{
    machine::test_root root;
    const std::string hex = cl::dpapi_protect_hex("web password", "Rq7Tk2Wn9Hb5");
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);   // lower case, two digits a byte
    EXPECT_EQ(hex.size() % 2, 0u);
    EXPECT_EQ(cl::dpapi_unprotect_hex(hex, "Rq7Tk2Wn9Hb5"), "web password");
    std::string upper = hex;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(cl::dpapi_unprotect_hex(upper, "Rq7Tk2Wn9Hb5"), "web password");   // either case reads

    std::string changed = hex;
    changed[hex.size() / 2] = changed[hex.size() / 2] == '0' ? '1' : '0';
    struct row {
        std::string hex, entropy;
    };
    const row rows[] = {
        {hex, "other"},
        {hex, ""},
        {changed, "Rq7Tk2Wn9Hb5"},
        {hex.substr(1), "Rq7Tk2Wn9Hb5"},   // odd length
        {"", "Rq7Tk2Wn9Hb5"},
        {"zz", "Rq7Tk2Wn9Hb5"},
    };
    for (const row& r : rows) EXPECT_EQ(cl::dpapi_unprotect_hex(r.hex, r.entropy), "") << r.hex << " / " << r.entropy;

    EXPECT_NE(cl::dpapi_protect_hex("web password", "Rq7Tk2Wn9Hb5"), hex);   // a fresh nonce each time
    const std::string empty = cl::dpapi_protect_hex("", "");
    EXPECT_FALSE(empty.empty());
    EXPECT_EQ(cl::dpapi_unprotect_hex(empty, ""), "");
}

}  // namespace
