// wildcard_test.cpp: the matcher's result codes for narrow and wide text, with
// and without sets, and its case-insensitive forms.
#include "common/text/wildcard.h"

#include <gtest/gtest.h>

#include "common/text/ascii_case.h"
#include "common/text/convert.h"

namespace {

TEST(wildcard, core_result_codes)
{
    struct row { const char* pattern; const char* text; bool sets; int result; };
    const row rows[] = {
        {"a*", "a", true, 1},
        {"**", "", true, 3},
        {"**", "anything", true, 1},
        {"*", "", true, 1},
        {"", "", true, 1},
        {"", "a", true, 2},
        {"abc", "ab", true, 3},
        {"a?c", "abc", true, 1},
        {"a?c", "ac", true, 3},
        {"[!a-c]x", "dx", true, 1},
        {"[!a-c]x", "bx", true, 4},
        {"[^a-c]x", "bx", true, 4},
        {"[c-a]x", "bx", true, 1},                         // a range written high to low
        {"[abc]", "d", true, 4},
        {"[ab\\]]", "]", true, 1},
        {"[a-\\]]", "_", true, 1},                          // an escaped range end
        {"[]", "a", true, 6},
        {"[!]", "a", true, 6},
        {"[a", "a", true, 6},
        {"[a-", "a", true, 6},
        {"[a-]", "a", true, 6},                            // a range end that is ']'
        {"[a-c\\", "z", true, 6},
        {"a\\", "ab", true, 6},
        {"\\*x", "*x", true, 1},
        {"\\*x", "ax", true, 5},
        {"*.exe", "SETUP.EXE", true, 1},                   // after a '*', case does not count
        {"A*b", "aXb", true, 5},                           // before it, it does
        {"[a]", "[a]", false, 1},                          // sets off: '[' is a literal
        {"[a]", "a", false, 5},
        {"x*[a]", "xA", false, 1},                         // after a '*' a set opens all the same
        {"*?", "", true, 3},
        {"*?", "a", true, 1},
        {"*??", "a", true, 3},
        {"*\\", "a", true, 6},
        {"*ab", "xaab", true, 1},
        {"*ab", "xa", true, 3},
        {"*b", "aaa", true, 3},
        {"a*b*c", "aXbYc", true, 1},
        {"*[0-9]", "abc7", true, 1},
        {"*[0-9]", "abc", true, 3},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::wildcard_match(r.pattern, r.text, r.sets), r.result)
            << "'" << r.pattern << "' on '" << r.text << "'";
        EXPECT_EQ(cl::wildcard_match_w(cl::to_wide(r.pattern).c_str(), cl::to_wide(r.text).c_str(), r.sets),
                  r.result)
            << "wide '" << r.pattern << "' on '" << r.text << "'";
    }
}

TEST(wildcard, character_order_by_width)
{
    // Narrow characters compare as signed bytes: 0xE9 sorts below 'a'.
    EXPECT_EQ(cl::wildcard_match("[\xE9-a]", "Z", true), 1);
    EXPECT_EQ(cl::wildcard_match_w(u"[\u00E9-a]", u"Z", true), 4);
    EXPECT_EQ(cl::wildcard_match_w(u"[a-\u00E9]", u"\u00C0", true), 1);
    EXPECT_EQ(cl::wildcard_match(nullptr, "a", true), 6);
    EXPECT_EQ(cl::wildcard_match_star("*x", "aax"), 1);
    EXPECT_EQ(cl::wildcard_match_star_w(u"*y", u"aax"), 3);
}

TEST(wildcard, case_insensitive_forms)
{
    struct row { const char* pattern; const char* text; bool sets; int result; };
    const row rows[] = {
        {"prog*.exe", "PROG64.EXE", true, 1},
        {"A*b", "aXB", true, 1},
        {"[a-c]x", "BX", true, 1},
        {"[a-c]x", "BX", false, 5},
        {"\xE9", "\xC9", true, 5},                         // only a to z change case
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::wildcard_match_nocase(r.pattern, r.text, r.sets), r.result) << r.pattern;
        EXPECT_EQ(cl::wildcard_match_nocase_cstr(r.pattern, r.text, r.sets), r.result) << r.pattern;
        EXPECT_EQ(cl::wildcard_match_nocase_w(cl::to_wide(r.pattern), cl::to_wide(r.text), r.sets), r.result)
            << r.pattern;
    }
    EXPECT_EQ(cl::to_upper_ascii("a\xE9z{"), "A\xE9Z{");
    EXPECT_EQ(cl::to_upper_ascii_w(u"a\u00E9z"), u"A\u00E9Z");
}

}  // namespace
