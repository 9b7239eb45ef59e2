// secret_compare_test.cpp: the comparison of presented and held secrets.
#include "common/security/secret_compare.h"

#include <gtest/gtest.h>

#include <string>

// Runs each pair through secrets_equal in both orders, since the answer must not depend on which
// side is presented.
TEST(secret_compare, equal_only_for_the_same_bytes)
{
    struct row { std::string a, b; bool equal; };
    // The length 3 keeps the bytes from the embedded zero on; a comparison stopping there would
    // find the last two pairs equal.
    const row rows[] = {
        {"secret", "secret", true},
        {"", "", true},
        {"secret", "secreT", false},
        {"secret", "secret ", false},
        {"secret", "", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false},
        {std::string("a\0b", 3), "a", false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::secrets_equal(r.a, r.b), r.equal) << r.a << " / " << r.b;
        EXPECT_EQ(cl::secrets_equal(r.b, r.a), r.equal) << r.b << " / " << r.a;
    }
}
