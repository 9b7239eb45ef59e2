// convert_test.cpp: ANSI, OEM and UTF-8 conversions, as strings and into
// fixed buffers, in the driver's build and in the programs' build.
#include "common/text/convert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/sync/build.h"

namespace {

// Builds a narrow string from integer byte values. The cast to char lets values above 127 be
// written as plain hex, and a 0 in the list becomes a real character of the string, where a
// literal passed as a C string would end.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b) s.push_back(char(x));
    return s;
}

// Each row goes from byte to UTF-16 unit and, where the byte is defined, back again. Bytes without
// a character decode to '?', so the way back is lost for them.
TEST(code_page, ansi_round_trip_and_missing_characters)
{
    struct row { int byte; char16_t unit; };
    const row rows[] = {
        {0x41, u'A'}, {0x80, 0x20AC}, {0x81, u'?'}, {0x8D, u'?'}, {0x8F, u'?'}, {0x90, u'?'},
        {0x9D, u'?'}, {0x9F, 0x0178}, {0xA0, 0x00A0}, {0xE9, 0x00E9}, {0xFF, 0x00FF},
    };
    for (const row& r : rows) {
        const std::string one(1, char(r.byte));
        EXPECT_EQ(cl::to_wide(cl::cp_acp, one), std::u16string(1, r.unit)) << r.byte;
        // A '?' cannot lead back to its byte: 0x81 decodes to '?', which encodes as 0x3F.
        if (r.unit != u'?') {
            EXPECT_EQ(cl::to_multibyte(cl::cp_acp, std::u16string(1, r.unit)), one) << r.byte;
        }
    }
    // Every defined byte comes back as itself.
    for (int b = 1; b < 256; ++b) {
        const std::string one(1, char(b));
        // The overload without a code page must use the ANSI one as well. Byte 0x3F is a real '?'
        // and is skipped below together with the undefined bytes; byte 0 is covered by the
        // embedded NUL further down.
        const std::u16string w = cl::to_wide(one);
        if (w != u"?") { EXPECT_EQ(cl::to_multibyte(w), one) << b; }
    }
    EXPECT_EQ(cl::to_multibyte(u"\u0100\u4E2D"), "??");          // not in the code page
    // The length 3 is given because the literal would otherwise end at its NUL. The conversion
    // goes by the string's length and carries the NUL across, unlike the _sz forms, which take a
    // bare pointer.
    EXPECT_EQ(cl::to_wide(cl::cp_acp, bytes({'a', 0, 'b'})), std::u16string(u"a\0b", 3));
    EXPECT_EQ(cl::to_wide(cl::cp_acp, ""), u"");
    EXPECT_EQ(cl::to_wide_sz(cl::cp_acp, nullptr), u"");
    EXPECT_EQ(cl::to_wide_sz(cl::cp_acp, "x\xE9"), u"x\u00E9");
    EXPECT_EQ(cl::to_wide_n(cl::cp_acp, "abc", 2), u"ab");
    EXPECT_EQ(cl::to_wide_n(cl::cp_acp, nullptr, 5), u"");
    EXPECT_EQ(cl::to_multibyte_sz(cl::cp_acp, nullptr), "");
    EXPECT_EQ(cl::to_multibyte_sz(cl::cp_acp, u"\u20ACx"), "\x80x");
    EXPECT_EQ(cl::to_multibyte_n(cl::cp_acp, u"abc", 1), "a");
    EXPECT_EQ(cl::to_multibyte_sv(cl::cp_acp, u"ok"), "ok");
}

// The same bytes give different text in the two builds. Outside a template both branches of the if
// constexpr are still checked by the compiler, so each must stay valid in either build.
TEST(code_page, other_code_pages_by_build)
{
    const std::string box = bytes({0xC9, 0xCD, 0xBB});        // three box-drawing characters in 437
    if constexpr (cl::kernel_build) {
        // The driver keeps every narrow text in the ANSI code page.
        EXPECT_EQ(cl::to_wide(cl::cp_oemcp, box), u"\u00C9\u00CD\u00BB");
        EXPECT_EQ(cl::to_wide(cl::cp_utf8, bytes({0xC3, 0xA9})), u"\u00C3\u00A9");
        // Even an unknown code page number decodes as ANSI here, while the programs' build answers
        // it with an empty string.
        EXPECT_EQ(cl::to_wide(12345, "a"), u"a");
    } else {
        EXPECT_EQ(cl::to_wide(cl::cp_oemcp, box), u"\u2554\u2550\u2557");
        EXPECT_EQ(cl::to_multibyte(cl::cp_oemcp, u"\u2554\u2550\u2557"), box);
        EXPECT_EQ(cl::to_wide(cl::cp_utf8, bytes({0xC3, 0xA9})), u"\u00E9");
        EXPECT_EQ(cl::to_multibyte(cl::cp_utf8, u"\u00E9"), bytes({0xC3, 0xA9}));
        EXPECT_EQ(cl::to_wide(12345, "a"), u"");                // unknown code page
        EXPECT_EQ(cl::to_multibyte(12345, u"a"), "");
    }
}

// Both directions pass through UTF-16: ANSI 0xE9 is U+00E9, which is byte 0x82 in code page 437. A
// character that the target page lacks ends as '?'.
TEST(code_page, oem_console_text)
{
    EXPECT_EQ(cl::ansi_to_oem(""), "");
    EXPECT_EQ(cl::ansi_to_oem("a\xE9"), bytes({'a', 0x82}));   // e acute
    EXPECT_EQ(cl::oem_to_ansi(bytes({'a', 0x82})), "a\xE9");
    EXPECT_EQ(cl::ansi_to_oem(bytes({'a', 0, 'b'})), "a");      // up to the first NUL
    EXPECT_EQ(cl::ansi_to_oem("\x80"), "?");                    // no euro sign in 437
    EXPECT_EQ(cl::wstring_to_oem(u"\u00E9\u2554"), bytes({0x82, '?'}));  // via ANSI: the box is lost
}

// One table drives the string-to-buffer calls in both directions. Its texts are ASCII, so a
// character is one byte and also one UTF-16 unit, and the same count, size and result hold for
// narrow and wide output.
TEST(code_page, fixed_buffers)
{
    char nb[8];
    char16_t wb[8];
    // A count of -1 means up to and including the NUL, so "abc" gives 4; a size of 0 asks for the
    // needed length. A null out means that the buffer is not looked at, as after a failure or a
    // measuring call.
    struct row { const char16_t* text; int count; int size; bool truncate; int result; const char* out; };
    const row rows[] = {
        {u"abc", -1, 8, false, 4, "abc"},      // the NUL converted too
        {u"abc", -1, 0, false, 4, nullptr},    // measure only
        {u"abcdef", -1, 4, false, 0, nullptr}, // does not fit
        {u"abcdef", -1, 4, true, 4, "abcd"},   // cut to the buffer
        {u"abcdef", 3, 8, false, 3, "abc"},
        {u"abc", -2, 8, false, 0, nullptr},    // a count below -1
        {u"abc", 3, -1, false, 0, nullptr},    // a negative size
        {u"", 0, 8, false, 0, nullptr},        // nothing to convert
        {nullptr, -1, 8, false, 0, nullptr},
    };
    for (const row& r : rows) {
        const int n = cl::to_multibyte_buf(r.text, r.count, nb, r.size, r.truncate);
        EXPECT_EQ(n, r.result) << (r.text ? cl::to_multibyte(r.text) : "null") << " size " << r.size;
        // Compared by length, not as a C string: a cut result has no terminator, as "abcdef" with
        // size 4 fills all four places with "abcd".
        if (r.out) { EXPECT_EQ(std::string(nb, std::strlen(r.out)), r.out); }
        EXPECT_EQ(cl::wide_to_multibyte_kernel(r.text, r.count, nb, r.size, r.truncate), r.result);
        const std::string narrow = r.text ? cl::to_multibyte(r.text) : std::string();
        // A null row has to stay null on the narrow side too, since c_str() of an empty string
        // would test a different input.
        const char* ntext = r.text ? narrow.c_str() : nullptr;
        EXPECT_EQ(cl::to_wide_buf(ntext, r.count, wb, r.size, r.truncate), r.result);
        EXPECT_EQ(cl::multibyte_to_wide_kernel(ntext, r.count, wb, r.size, r.truncate), r.result);
        if (r.out) { EXPECT_EQ(std::u16string(wb, std::strlen(r.out)), cl::to_wide(r.out)); }
    }
    // Filled with 'x' so that a terminator found later was written by the call. The _cbuf forms
    // keep the last place for it: size 4 leaves "abc", where the truncating _buf form gives
    // "abcd".
    char four[4] = {'x', 'x', 'x', 'x'};
    EXPECT_STREQ(cl::to_multibyte_cbuf(four, u"abcdef", 4), "abc");
    EXPECT_STREQ(cl::to_multibyte_cbuf(four, nullptr, 4), "");
    // The call before left an empty string here, so a fresh mark is needed to show that size 0
    // writes nothing, not even a terminator.
    four[0] = 'q';
    EXPECT_EQ(cl::to_multibyte_cbuf(four, u"abc", 0)[0], 'q');   // size 0: untouched
    EXPECT_EQ(cl::to_multibyte_cbuf(nullptr, u"abc", 4), nullptr);
    char16_t wfour[4];
    EXPECT_EQ(std::u16string(cl::to_wide_cbuf(wfour, "abcdef", 4)), u"abc");
    EXPECT_EQ(std::u16string(cl::to_wide_cbuf(wfour, "\x80", 4)), u"\u20AC");
    EXPECT_EQ(std::u16string(cl::to_wide_cbuf(wfour, nullptr, 4)), u"");
}

TEST(utf8, encoding)
{
    struct row { std::u16string in; std::string out; };
    const row rows[] = {
        {u"A", "A"},
        {u"\u00E9", bytes({0xC3, 0xA9})},
        {u"\u20AC", bytes({0xE2, 0x82, 0xAC})},
        {u"\xD83D\xDE00", bytes({0xF0, 0x9F, 0x98, 0x80})},
        {u"\xDC00", bytes({0xED, 0xB0, 0x80})},                // lone low surrogate: its 3-byte form
        {u"\xD800", ""},                                        // lone high surrogate at the end
        {u"a\xD800", "a"},
        {u"\xD83D" u"A" u"\xDE00", bytes({'A', 0xF0, 0x9F, 0x98, 0x80})},  // held across other units
        {u"\xD800\xD83D\xDE00", bytes({0xF0, 0x9F, 0x98, 0x80})},          // a new high replaces the held one
        {u"\uFFFF", bytes({0xEF, 0xBF, 0xBF})},
        {std::u16string(u"\0", 1), std::string("\0", 1)},
    };
    for (const row& r : rows) EXPECT_EQ(cl::to_utf8(r.in), r.out) << cl::to_multibyte(r.in);
}

TEST(utf8, decoding)
{
    // ok turns false when a byte fits no sequence and is passed on as the unit of the same value,
    // so 0xFF becomes U+00FF. rest is what stays in the input: an unfinished sequence at the end,
    // which is not an error.
    struct row { std::string in; std::u16string out; bool ok; std::string rest; };
    const row rows[] = {
        {"A" + bytes({0xC3, 0xA9}), u"A\u00E9", true, ""},
        {bytes({0xFF, 0x41}), u"\u00FFA", false, ""},
        {bytes({0x41, 0xE2, 0x82}), u"A", true, bytes({0xE2, 0x82})},     // waits for the rest
        {bytes({0xE2, 0x82}), u"", true, bytes({0xE2, 0x82})},
        {bytes({0xC3, 0x41}), u"\u00C3A", false, ""},
        {bytes({0xE2, 0x41}), u"\u00E2A", false, ""},                      // cannot be completed: not held back
        {bytes({0xF0, 0x9F, 0x98, 0x80}), u"\xD83D\xDE00", true, ""},
        {bytes({0xF4, 0x90, 0x80, 0x80}), u"?", true, ""},                 // above 0x10FFFF
        {bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), u"?", true, ""},           // five bytes
        {bytes({0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}), u"?", true, ""},     // six bytes
        {bytes({0xC0, 0x80}), std::u16string(u"\0", 1), true, ""},         // overlong: not rejected
        {bytes({0xED, 0xA0, 0x80}), u"\xD800", true, ""},                  // encoded surrogate: kept
        {bytes({0x80, 0xBF}), u"\u0080\u00BF", false, ""},                 // stray continuation bytes
        {bytes({0xFE}), u"\u00FE", false, ""},
        {"", u"", true, ""},
    };
    for (const row& r : rows) {
        // Starts non-empty to prove that decoding appends to the output and does not replace it.
        std::u16string out = u">";
        // A copy, because the call removes what it has decoded from its input.
        std::string in = r.in;
        EXPECT_EQ(cl::utf8_decode(out, in), r.ok) << cl::to_utf8(r.out);
        EXPECT_EQ(out, u">" + r.out);
        EXPECT_EQ(in, r.rest);
        // The one-call form has no way to hand back an unfinished tail, so it gives the same text
        // without it: 41 E2 82 yields just "A".
        EXPECT_EQ(cl::from_utf8(r.in), r.out);
    }
    // A sequence cut in two is completed by the next call.
    std::u16string out;
    // The first call takes the 'A' and leaves E2 82 in the input. Once AC is added there, the
    // three bytes give 0x2000 + 0x80 + 0x2C = 0x20AC, so a reader must append new data to the same
    // string.
    std::string in = bytes({0x41, 0xE2, 0x82});
    EXPECT_TRUE(cl::utf8_decode(out, in));
    in += char(0xAC);
    EXPECT_TRUE(cl::utf8_decode(out, in));
    EXPECT_EQ(out, u"A\u20AC");
    EXPECT_EQ(in, "");
}

// The edges of the pair form: 0x10000 less 0x10000 is 0, giving D800 DC00, and 0x10FFFF leaves
// 0xFFFFF, giving DBFF DFFF. Larger values become '?'. Both functions must agree.
TEST(utf8, code_points)
{
    struct row { uint32_t cp; std::u16string units; };
    const row rows[] = {
        {0x41, u"A"}, {0xFFFF, u"\uFFFF"}, {0x10000, u"\xD800\xDC00"},
        {0x1F600, u"\xD83D\xDE00"}, {0x10FFFF, u"\xDBFF\xDFFF"}, {0x110000, u"?"}, {0xFFFFFFFF, u"?"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(cl::utf16_from_code_point(r.cp), r.units) << r.cp;
        EXPECT_EQ(cl::code_point_to_utf16(r.cp), r.units) << r.cp;
    }
}

TEST(utf8, round_trip_of_valid_utf16)
{
    // A fixed seed, so a failure comes back on the next run.
    std::mt19937 rnd(5);
    for (int i = 0; i < 500; ++i) {
        std::u16string s;
        for (int n = int(rnd() % 40); n > 0; --n) {
            uint32_t cp = rnd() % 0x110000;
            // Surrogate values are replaced by a blank because they do not survive the round trip;
            // a lone high one at the end, for instance, is dropped by the encoder.
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0x20;
            s += cl::utf16_from_code_point(cp);
        }
        EXPECT_EQ(cl::from_utf8(cl::to_utf8(s)), s);
    }
}

}  // namespace
