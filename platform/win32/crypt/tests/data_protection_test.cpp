// data_protection_test.cpp: sealed secrets open only with the same entropy,
// on the same machine root, unchanged; the key files are private.
#include "platform/win32/crypt/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/machine/test_root.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Seals and opens secrets under temporary machine roots and checks that each alteration is
// refused. This helper turns the byte vectors into strings by length, so zero bytes survive on the
// way from sealing to opening.
std::string text(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

TEST(data_protection, secrets_open_with_their_entropy_in_either_scope)
{
    machine::test_root root;
    // Opening passes 0 in both rounds, because the scope is read from the sealed header.
    for (uint32_t flags : {0u, win::cryptprotect_local_machine}) {
        std::vector<uint8_t> sealed, plain;
        // The length is given because the text has a zero byte inside; without it the string would
        // end after 4 characters.
        ASSERT_TRUE(win::crypt_protect_data(std::string("pass\0word", 9), "salt", flags, sealed));
        const std::string blob = text(sealed);
        EXPECT_EQ(blob.find("pass"), std::string::npos);
        ASSERT_TRUE(win::crypt_unprotect_data(blob, "salt", 0, plain));
        EXPECT_EQ(text(plain), std::string("pass\0word", 9));
        EXPECT_FALSE(win::crypt_unprotect_data(blob, "salT", 0, plain));
        EXPECT_EQ(win::get_last_error(), win::error_invalid_data);
        EXPECT_TRUE(plain.empty());
        EXPECT_FALSE(win::crypt_unprotect_data(blob, "", 0, plain));
    }
    std::vector<uint8_t> sealed, plain;
    ASSERT_TRUE(win::crypt_protect_data("", "", 0, sealed));   // an empty secret seals too
    ASSERT_TRUE(win::crypt_unprotect_data(text(sealed), "", 0, plain));
    EXPECT_TRUE(plain.empty());
}

TEST(data_protection, any_changed_or_missing_byte_fails)
{
    machine::test_root root;
    std::vector<uint8_t> sealed, plain;
    ASSERT_TRUE(win::crypt_protect_data("secret", "e", 0, sealed));
    // Flipping the low bit of bytes 0 to 4 breaks the format check. Byte 5 goes from 0 to 1, still
    // a valid scope, but selects another key. From byte 6 on, the tag no longer matches.
    for (size_t i = 0; i < sealed.size(); ++i) {
        std::string changed = text(sealed);
        changed[i] = char(changed[i] ^ 0x01);
        EXPECT_FALSE(win::crypt_unprotect_data(changed, "e", 0, plain)) << "byte " << i;
        EXPECT_TRUE(plain.empty());
    }
    // The sealed data has 52 bytes: lengths below 46 fail the size check, 46 to 51 fail the tag.
    for (size_t n = 0; n < sealed.size(); ++n)
        EXPECT_FALSE(win::crypt_unprotect_data(text(sealed).substr(0, n), "e", 0, plain)) << "length " << n;
    EXPECT_FALSE(win::crypt_unprotect_data(text(sealed) + "x", "e", 0, plain));
}

TEST(data_protection, another_machine_cannot_open_and_keys_are_private)
{
    // Declared outside the block so that the sealed bytes outlive the first root.
    std::vector<uint8_t> sealed, plain;
    {
        machine::test_root root;
        ASSERT_TRUE(win::crypt_protect_data("secret", "e", win::cryptprotect_local_machine, sealed));
        struct stat s;
        ASSERT_EQ(::stat((root.path() / "security" / "machine.key").c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 0777, 0600u);
        // The key file holds the bare 32-byte key and nothing else.
        EXPECT_EQ(s.st_size, 32);
    }
    // This root has no machine key yet, so opening makes a new one; the failure is therefore a tag
    // mismatch and not a refused key.
    machine::test_root other;
    EXPECT_FALSE(win::crypt_unprotect_data(text(sealed), "e", 0, plain));
    EXPECT_EQ(win::get_last_error(), win::error_invalid_data);
}

}  // namespace
