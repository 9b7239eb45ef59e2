// token_test.cpp: the command-line tokenizer and the class scan.
#include "common/table/token.h"

#include <gtest/gtest.h>

#include "common/text/char_class.h"

namespace {

// Checks single calls of next_token and skip_to_char_class by what they return and where they
// leave the cursor. take() makes one next_token call and packs its return value, the token and the
// unread text into this struct, which the table test compares field by field with each row.
struct result {
    bool moved;
    std::u16string token;
    std::u16string rest;
};

result take(const char16_t* text, const char16_t* delimiters, uint32_t flags)
{
    const char16_t* cursor = text;
    result r;
    // Preset so that a call which finds nothing must still clear the token: the rows returning
    // false expect an empty one.
    r.token = u"old";
    r.moved = cl::next_token(cursor, delimiters, flags, r.token);
    r.rest = cursor;
    return r;
}

TEST(next_token, tokens_quotes_and_delimiters)
{
    struct row { const char16_t* text; const char16_t* delimiters; uint32_t flags; bool moved;
                 const char16_t* token; const char16_t* rest; };
    const row rows[] = {
        {u"\"C:\\Program Files\\kez.exe\" -hex", u" \t", 3, true, u"C:\\Program Files\\kez.exe", u"-hex"},
        {u"a\"\"b", u" ", 2, true, u"a\"b", u""},
        {u"", u" ", 0, false, u"", u""},
        {u" ", u" ", 0, true, u"", u""},
        {u"  word", u" ", 0, true, u"", u" word"},
        {u"  word rest", u" ", 4, true, u"word", u"rest"},
        {u"   ", u" ", 4, false, u"", u""},
        {u"x\u0120y z", u" ", 0, true, u"x\u0120y", u"z"},   // U+0120 is no blank
        {u"a;b;c", u";", 0, true, u"a", u"b;c"},
        {u"\"a;b\";c", u";", 1, true, u"\"a;b\"", u"c"},
        {u"\"open;quote", u";", 1, true, u"\"open;quote", u""},
    };
    // Compare the rows with leading blanks: with flags 0, "  word" gives an empty token and uses
    // up one blank, while with flags 4 "  word rest" gives "word" at once.
    for (const row& r : rows) {
        result got = take(r.text, r.delimiters, r.flags);
        EXPECT_EQ(got.moved, r.moved);
        EXPECT_EQ(got.token, r.token);
        EXPECT_EQ(got.rest, r.rest);
    }
}

TEST(skip_to_char_class, stops_at_the_class_or_the_end)
{
    const char16_t* text = u"word next";
    const char16_t* c = text;
    EXPECT_TRUE(cl::skip_to_char_class(c, cl::cc_space));
    // The cursor stops on the blank itself, not past it.
    EXPECT_EQ(c, text + 4);
    const char16_t* none = u"nospace";
    c = none;
    // Reaching the terminator without finding a blank still returns true; the empty text below
    // returns false.
    EXPECT_TRUE(cl::skip_to_char_class(c, cl::cc_space));
    EXPECT_EQ(*c, u'\0');
    const char16_t* empty = u"";
    c = empty;
    EXPECT_FALSE(cl::skip_to_char_class(c, cl::cc_space));
}

}  // namespace
