// escape_text_test.cpp: the '\' and three decimal digits escape of names
// from outside, byte-wise with the caller's choice and for program names.
#include "common/text/escape_text.h"

#include <gtest/gtest.h>

namespace {

// Lengths are passed where a text holds control bytes or a NUL, so the whole array reaches the
// function.
TEST(escape_bytes, refused_bytes_become_three_decimal_digits)
{
    // True means that the byte stays. Blank is refused, so it turns into \032. The uint8_t
    // parameter makes high bytes compare as 128 to 255 and not as negative numbers, so 0xFF fails
    // the upper bound and becomes \255.
    const auto printable = [](uint8_t b) { return b > ' ' && b < 0x7F; };
    struct row {
        std::string text, escaped;
    } rows[] = {
        {"www.example.com", "www.example.com"},
        {"a b", "a\\032b"},
        {std::string("\x1b[2J\n", 5), "\\027[2J\\010"},
        {std::string("\0\x7f\xff", 3), "\\000\\127\\255"},
        {"", ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(cl::escape_bytes(r.text, printable), r.escaped) << r.escaped;
}

// The C1 controls are escaped like the ASCII ones, so 0x9B shows as \155, while U+00A0, the first
// unit after them, stays. Backslashes of a path are not doubled.
TEST(program_name_text, control_characters_are_escaped)
{
    struct row {
        std::u16string name, shown;
    } rows[] = {
        {u"firefox.exe", u"firefox.exe"},
        {u"My Tool (x86).exe", u"My Tool (x86).exe"},   // blanks stay
        {u"M\u00fcller \u65e5\u672c.exe", u"M\u00fcller \u65e5\u672c.exe"},
        {u"evil\x1b[2J.exe", u"evil\\027[2J.exe"},
        {u"two\nrows.exe", u"two\\010rows.exe"},
        {u"cr\r\t.exe", u"cr\\013\\009.exe"},
        {u"del\x7f c1\x9b.exe", u"del\\127 c1\\155.exe"},
        {u"nbsp\u00a0.exe", u"nbsp\u00a0.exe"},
        {u"c:\\dir\\prog.exe", u"c:\\dir\\prog.exe"},
        {u"", u""},
    };
    for (const row& r : rows)
        EXPECT_EQ(cl::program_name_text(r.name), r.shown);
}

}  // namespace
