// version_text_test.cpp: version texts as numbers, part by part.
#include "demon/system/version_text.h"

#include <gtest/gtest.h>

namespace {

// Checks the narrow and the wide version parser against one table, so both must give the same
// number for the same text.
TEST(version_text, parts_are_scaled_and_cut_to_their_digits)
{
    struct row {
        const char* text;
        // Digits kept for the second and third part; 0 drops the part, so 13.10.3004 with 2 and 0
        // gives 1310.
        int m, b;
        uint32_t value;
    };
    const row rows[] = {
        {" 13.100.5", 2, 4, 13100005},  {"13.10.3004", 2, 4, 13103004}, {"13.1.3004", 2, 4, 13013004},
        {"13.10", 2, 4, 13100000},      {"13", 2, 0, 1300},             {"13.10.3004", 2, 0, 1310},
        {"13.1", 2, 0, 1301},           {"", 2, 4, 0},                  {"7", 0, 0, 7},
        {"\t12.05x", 2, 0, 1205},       {"13.10.30045", 2, 4, 13103004},
    };
    for (const row& r : rows) {
        EXPECT_EQ(demon::aversion_to_int(r.text, r.m, r.b), r.value) << r.text;
        const std::string t(r.text);
        EXPECT_EQ(demon::version_to_int(std::u16string(t.begin(), t.end()), r.m, r.b), r.value) << r.text;
    }
}

}  // namespace
