// number_scan_test.cpp: the number grammars side by side in one table (each
// scanner keeps its own), then the cursor helpers and the class table.
#include "common/text/number_scan.h"

#include <gtest/gtest.h>

#include "common/text/char_class.h"
#include "common/text/convert.h"
#include "common/text/scan_value.h"
#include "common/text/scanners.h"

namespace {

// The order has to match the names in name_of, which are found by position. The enumerators from
// scan_k on have no case in run and need an entry in its forms table instead.
enum class grammar {
    str_to_int, str_to_int_prefix, str_to_uint, str_to_int64, wsv_to_int_b, wsv_to_int_b_prefix,
    sv_to_int_prefix, astr_to_int64, parse_int_w10, parse_int_a10, parse_hex_w, parse_decimal_w,
    parse_signed_w, parse_signed64_w, parse_decimal_a,
    // scan_value with a format; the _u forms pass is_signed false.
    scan_k, scan_K, scan64_K, scan_space_k, scan_plain_k, scan_d, scan_u, scan_q_u, scan_x,
    scan_hash_x, scan_sep_u, scan_no_format, scan64_d,
};

const char* name_of(grammar g)
{
    static const char* const names[] = {
        "str_to_int", "str_to_int_prefix", "str_to_uint", "str_to_int64", "wsv_to_int_b",
        "wsv_to_int_b_prefix", "sv_to_int_prefix", "astr_to_int64", "parse_int_w10",
        "parse_int_a10", "parse_hex_w", "parse_decimal_w", "parse_signed_w", "parse_signed64_w",
        "parse_decimal_a", "scan_value %#k?", "scan_value %#K?", "scan_value64 %#K?",
        "scan_value % k?", "scan_value %k?", "scan_value %d", "scan_value %u",
        "scan_value %? unsigned", "scan_value %x", "scan_value %#x", "scan_value %'u",
        "scan_value without %", "scan_value64 %d",
    };
    // An enumerator without its name at the same place would label failures wrongly or index past
    // the array.
    return names[int(g)];
}

// One result shape for all scanners, so that they fit in one table. The value is held in 64 bits:
// a 32-bit unsigned result stays positive, while a 64-bit pattern of all ones appears as -1.
struct outcome {
    int64_t value;
    int used;      // characters consumed by a cursor scanner; -1 for whole-text scanners
    bool ok;       // whether a cursor scanner read anything; true for whole-text scanners
    // Compares all three members, so a right value with a wrong cursor still fails.
    bool operator==(const outcome&) const = default;
};

// Lets GoogleTest print a failed outcome in readable form; it is found because it stands in the
// same namespace as the type.
std::ostream& operator<<(std::ostream& os, const outcome& o)
{
    return os << "{" << o.value << ", " << o.used << ", " << o.ok << "}";
}

// Runs one scanner over one text. The text is widened first so that a row serves narrow and wide
// scanners alike; both strings live until the return, as the cursors point into them.
outcome run(grammar g, const std::string& text)
{
    const std::u16string w = cl::to_wide(text);
    const char16_t* cur = w.c_str();
    const char* acur = text.c_str();
    // Start values that show whether a scanner wrote its output: a row expecting -99 says that
    // parse_int_w or parse_int_a left the value alone. The hex and decimal readers start from 0,
    // so their rows cannot tell this.
    int64_t v = -99;
    uint64_t u = 0;
    uint32_t d = 0;
    bool ok;
    switch (g) {
    case grammar::str_to_int: return {cl::str_to_int(w, false), -1, true};
    case grammar::str_to_int_prefix: return {cl::str_to_int(w, true), -1, true};
    case grammar::str_to_uint: return {cl::str_to_uint(w, false), -1, true};
    case grammar::str_to_int64: return {cl::str_to_int64(w, true), -1, true};
    case grammar::wsv_to_int_b: return {cl::wsv_to_int_b(w, false), -1, true};
    case grammar::wsv_to_int_b_prefix: return {cl::wsv_to_int_b(w, true), -1, true};
    case grammar::sv_to_int_prefix: return {cl::sv_to_int(text, true), -1, true};
    case grammar::astr_to_int64: return {cl::astr_to_int64(text, true), -1, true};
    case grammar::parse_int_w10:
        // Called before the result is put together: the members of a braced list are evaluated
        // left to right, so a call placed last would come after v and the cursor had been read.
        ok = cl::parse_int_w(cur, v, 10);
        return {v, int(cur - w.c_str()), ok};
    case grammar::parse_int_a10:
        ok = cl::parse_int_a(acur, v, 10);
        return {v, int(acur - text.c_str()), ok};
    case grammar::parse_hex_w:
        ok = cl::parse_hex_w(cur, u);
        // The cast keeps the bits, so seventeen F, of which the last sixteen remain, give -1.
        return {int64_t(u), int(cur - w.c_str()), ok};
    case grammar::parse_decimal_w:
        ok = cl::parse_decimal_w(cur, d);
        return {d, int(cur - w.c_str()), ok};
    case grammar::parse_signed_w: {
        // Starts at -99 though the rows for unread text expect 0, which proves that the scanner
        // clears its output first.
        int32_t s = -99;
        ok = cl::parse_signed_w(cur, s);
        return {s, int(cur - w.c_str()), ok};
    }
    case grammar::parse_signed64_w:
        ok = cl::parse_signed64_w(cur, v);
        return {v, int(cur - w.c_str()), ok};
    case grammar::parse_decimal_a:
        ok = cl::parse_decimal_a(acur, d);
        return {d, int(acur - text.c_str()), ok};
    default:
        break;
    }
    // scan_value: the value stays 77 when nothing is read.
    struct form { grammar g; const char* format; bool is_signed; bool wide; };
    // The flag is set against the format letter on purpose: %d gets false and still reads "-5", %u
    // gets true and still refuses it. With '?' the flag decides, so the %? entry with false leaves
    // the '-' unread.
    static const form forms[] = {
        {grammar::scan_k, "%#k?", true, false}, {grammar::scan_K, "%#K?", true, false},
        {grammar::scan64_K, "%#K?", true, true}, {grammar::scan_space_k, "% k?", true, false},
        {grammar::scan_plain_k, "%k?", true, false}, {grammar::scan_d, "%d", false, false},
        {grammar::scan_u, "%u", true, false}, {grammar::scan_q_u, "%?", false, false},
        {grammar::scan_x, "%x", true, false}, {grammar::scan_hash_x, "%#x", true, false},
        {grammar::scan_sep_u, "%'u", false, false}, {grammar::scan_no_format, "12", true, false},
        {grammar::scan64_d, "%d", false, true},
    };
    for (const form& f : forms) {
        if (f.g != g) continue;
        const char16_t* end;
        if (f.wide) {
            uint64_t x = 77;
            // The scanner does not move cur but returns the place where it stopped; the same place
            // as the start means that nothing was read.
            end = cl::scan_value64(cur, f.format, x, f.is_signed);
            return {int64_t(x), int(end - cur), end != cur};
        }
        uint32_t x = 77;
        end = cl::scan_value(cur, f.format, x, f.is_signed);
        // Widened from an unsigned 32-bit value, so "-5" comes out as 4294967291, which the rows
        // write as uint32_t(-5).
        return {int64_t(x), int(end - cur), end != cur};
    }
    // Reached if a grammar has neither a case nor a form. The zero outcome then differs from the
    // 77 that rows for unread text expect, so the gap shows as a failure.
    return {};
}

TEST(number_grammars, one_table_of_cases)
{
    using g = grammar;
    // Similar texts recur under several grammars to show where they part: "-0x10" is -16 for
    // parse_int_w, but the whole-text scanners drop the prefix after a sign and stop at the x with
    // 0. Wrapped values are taken modulo the width: 99999999999 less 23 times 2^32 is 1215752191.
    // Unit letters multiply after the digits, so "2M" is 2000000 with k and 2 * 1048576 = 2097152
    // with K.
    struct row { grammar gr; const char* text; outcome want; };
    const row rows[] = {
        // Whole-text scanners: blanks, one sign, lower-case prefixes only without a sign.
        {g::str_to_int, " \t42abc", {42, -1, true}},
        {g::str_to_int, "abc", {0, -1, true}},
        {g::str_to_int, "", {0, -1, true}},
        {g::str_to_int, "+7", {7, -1, true}},
        {g::str_to_int, "-7", {-7, -1, true}},
        {g::str_to_int, "--7", {0, -1, true}},
        {g::str_to_int, "0x1F", {0, -1, true}},
        {g::str_to_int, "4294967297", {1, -1, true}},
        {g::str_to_int, "-2147483648", {INT32_MIN, -1, true}},
        {g::str_to_uint, "-1", {4294967295, -1, true}},
        {g::str_to_int_prefix, "0x1F", {31, -1, true}},
        {g::str_to_int_prefix, "0y101", {5, -1, true}},
        {g::str_to_int_prefix, "0o17", {15, -1, true}},
        {g::str_to_int_prefix, "0o19", {1, -1, true}},
        {g::str_to_int_prefix, "0n12", {12, -1, true}},
        {g::str_to_int_prefix, "0X1F", {0, -1, true}},
        {g::str_to_int_prefix, "0", {0, -1, true}},
        {g::str_to_int_prefix, "0x", {0, -1, true}},
        {g::str_to_int_prefix, "-0x1F", {0, -1, true}},
        {g::str_to_int_prefix, "+0x1F", {0, -1, true}},
        {g::str_to_int_prefix, " -0x10", {0, -1, true}},
        {g::str_to_int_prefix, "0xffffffff", {-1, -1, true}},
        {g::str_to_int_prefix, "99999999999", {1215752191, -1, true}},
        {g::str_to_int64, "4294967297", {4294967297, -1, true}},
        {g::str_to_int64, "-9223372036854775808", {INT64_MIN, -1, true}},
        {g::wsv_to_int_b, "ff", {255, -1, true}},
        {g::wsv_to_int_b, "0n10", {0, -1, true}},
        {g::wsv_to_int_b_prefix, "0n10", {10, -1, true}},
        {g::wsv_to_int_b_prefix, "0y11", {3, -1, true}},
        {g::sv_to_int_prefix, "0x10\xE9", {16, -1, true}},
        {g::sv_to_int_prefix, "\xA0" "5", {0, -1, true}},    // a byte above 127 is never a blank
        {g::astr_to_int64, "  123456789012", {123456789012, -1, true}},
        // Cursor reader of the lists: '-', then 0x, 0n or 0y, letters of either case.
        {g::parse_int_w10, "0x7f.0", {127, 4, true}},
        {g::parse_int_w10, "-", {0, 1, true}},
        {g::parse_int_w10, "0x", {0, 2, true}},
        {g::parse_int_w10, "abc", {-99, 0, false}},
        {g::parse_int_w10, "", {-99, 0, false}},
        {g::parse_int_w10, "-0x10", {-16, 5, true}},
        {g::parse_int_w10, "0o17", {0, 1, true}},            // no octal prefix here
        {g::parse_int_w10, "0X10", {0, 1, true}},
        {g::parse_int_w10, "0y102", {2, 4, true}},
        {g::parse_int_w10, "0xFfG", {255, 4, true}},
        {g::parse_int_w10, "18446744073709551617", {1, 20, true}},
        {g::parse_int_w10, " 5", {-99, 0, false}},           // no blanks skipped
        {g::parse_int_a10, "0x7f.0", {127, 4, true}},
        {g::parse_int_a10, "-", {0, 1, true}},
        {g::parse_int_a10, "abc", {-99, 0, false}},
        {g::parse_hex_w, "fe80:", {0xFE80, 4, true}},
        {g::parse_hex_w, ":1", {0, 0, false}},
        {g::parse_hex_w, "FFFFFFFFFFFFFFFFF", {-1, 17, true}},
        {g::parse_decimal_w, "4294967296x", {0, 10, true}},
        {g::parse_decimal_w, "-1", {0, 0, false}},
        // Signed decimal readers: one '-', digits only, wrap at the width.
        {g::parse_signed_w, "-12x", {-12, 3, true}},
        {g::parse_signed_w, "-x", {0, 1, false}},            // the cursor stays after the '-'
        {g::parse_signed_w, "+1", {0, 0, false}},
        {g::parse_signed_w, "0x10", {0, 1, true}},
        {g::parse_signed_w, "4294967295", {-1, 10, true}},
        {g::parse_signed64_w, "-9223372036854775808", {INT64_MIN, 20, true}},
        {g::parse_decimal_a, "123.4", {123, 3, true}},
        {g::parse_decimal_a, "-1", {0, 0, false}},
        // The format-driven scanner: sign in radix 10 only, 0n/0x with '#', units k and K.
        {g::scan_k, " 2M", {2000000, 3, true}},
        {g::scan_K, "2M", {2097152, 2, true}},
        {g::scan_K, "1T", {0, 2, true}},                      // 2^40 wraps to 0 in 32 bits
        {g::scan64_K, "1T", {int64_t(1) << 40, 2, true}},
        {g::scan64_K, "3p", {int64_t(3) << 50, 2, true}},
        {g::scan_k, "0x10", {16, 4, true}},
        {g::scan_k, "0N10k", {10000, 5, true}},
        {g::scan_k, "0X1fG", {31000000000 % 4294967296, 5, true}},
        {g::scan_k, "0x", {77, 0, false}},
        {g::scan_k, "abc", {77, 0, false}},
        {g::scan_k, "  ", {77, 0, false}},
        {g::scan_k, "-3k", {uint32_t(-3000), 3, true}},
        {g::scan_k, "5x", {5, 1, true}},
        {g::scan_k, "4294967296", {0, 10, true}},
        {g::scan_space_k, "5mb", {5, 1, true}},               // the suffix must end the word
        {g::scan_space_k, "5m b", {5000000, 2, true}},
        {g::scan_space_k, "5m", {5000000, 2, true}},
        {g::scan_plain_k, "5mb", {5000000, 2, true}},
        {g::scan_plain_k, "0x10", {0, 1, true}},              // no prefixes without '#'
        {g::scan_d, "-5", {uint32_t(-5), 2, true}},           // 'd' is signed whatever the caller says
        {g::scan_u, "-5", {77, 0, false}},                    // unsigned: the '-' stays unread
        {g::scan_q_u, "-5", {77, 0, false}},
        {g::scan_u, "	+7", {7, 3, true}},
        {g::scan_u, "1,234", {1, 1, true}},
        {g::scan_sep_u, "1,234,567", {1234567, 9, true}},
        {g::scan_sep_u, ",1", {77, 0, false}},               // separators only after the first digit
        {g::scan_x, "ffz", {255, 2, true}},
        {g::scan_x, "-1", {77, 0, false}},                    // no sign in radix 16
        {g::scan_x, "0x1f", {0, 1, true}},
        {g::scan_hash_x, "0x1f", {31, 4, true}},
        {g::scan_hash_x, "0n12", {12, 4, true}},
        {g::scan_no_format, "12k", {12, 2, true}},
        {g::scan64_d, "-1", {-1, 2, true}},
    };
    // All rows fail on the same source line, so the message has to name the scanner and its text.
    for (const row& r : rows)
        EXPECT_EQ(run(r.gr, r.text), r.want) << name_of(r.gr) << " on '" << r.text << "'";
}

TEST(number_grammars, views_stop_at_their_end_and_at_nul)
{
    // Five units with a NUL in the middle: the scan must give 12 and not 1234. The literal is
    // split because \0 followed by 34 would be read as the single octal escape \034.
    const std::u16string text(u"12\0" u"34", 5);
    EXPECT_EQ(cl::wsv_to_int(text, false), 12);
    // More digits follow directly after the view in memory, so a scanner that looked for a
    // terminator would return 1234.
    EXPECT_EQ(cl::wsv_to_int(std::u16string_view(u"1234", 2), false), 12);
    EXPECT_EQ(cl::wsv_to_uint(u"-1", false), 4294967295u);
    EXPECT_EQ(cl::str_to_int(u"\u0661\u0662", false), 0);      // no digits above ASCII
}

// The skipping helpers move the cursor in place and stop at the terminator whatever the mask
// holds, so a loop built on them cannot run past the text.
TEST(cursor_helpers, classes_and_literals)
{
    const char16_t* p = u"  \t x";
    EXPECT_TRUE(cl::skip_class(p, cl::cc_space));
    EXPECT_EQ(*p, u'x');
    const char16_t* e = u"";
    EXPECT_FALSE(cl::skip_class(e, cl::cc_space | cl::cc_nul));  // the terminator never matches
    const char16_t* ctl = u"\x01\x02";
    EXPECT_TRUE(cl::skip_class(ctl, cl::cc_control));             // nor with the control class it also has
    EXPECT_EQ(*ctl, 0);
    const char16_t* w = u"word  next";
    EXPECT_TRUE(cl::skip_until_class(w, cl::cc_space));
    EXPECT_EQ(std::u16string(w), u"  next");
    const char16_t* end = u"word";
    // True although no blank follows: reaching the end of the text after moving counts as success.
    EXPECT_TRUE(cl::skip_until_class(end, cl::cc_space));
    EXPECT_EQ(*end, 0);

    // The mask names the classes that the character after the literal must belong to; 0 sets no
    // condition and the end of the text passes. So "ab1" matches "ab" with the digit class and
    // "abc" does not. A unit above 127 has no class and fails with a non-zero mask.
    struct row { const char16_t* text; const char16_t* literal; uint16_t mask; bool ok; };
    const row rows[] = {
        {u"/24", u"/", 0, true},
        {u"ab1", u"ab", cl::cc_digit, true},
        {u"ab", u"ab", cl::cc_digit, true},
        {u"abc", u"ab", cl::cc_digit, false},
        {u"a", u"ab", 0, false},
        {u"AB", u"ab", 0, false},
        {u"ab\u00E9", u"ab", cl::cc_alpha, false},
        {u"ab\u00E9", u"ab", cl::cc_punct, false},
    };
    for (const row& r : rows) {
        const char16_t* c = r.text;
        EXPECT_EQ(cl::match_literal_w(c, r.literal, r.mask), r.ok) << cl::to_utf8(r.text);
        // On success the cursor stands right after the literal, with the checked character still
        // unread; on failure it has not moved, so the caller can try another literal at the same
        // place.
        EXPECT_EQ(c, r.ok ? r.text + std::char_traits<char16_t>::length(r.literal) : r.text);
        // The narrow matcher must agree row by row. U+00E9 becomes byte 0xE9, which has no class
        // either.
        const std::string narrow = cl::to_multibyte(r.text), literal = cl::to_multibyte(r.literal);
        const char* a = narrow.c_str();
        EXPECT_EQ(cl::match_literal_a(a, literal.c_str(), r.mask), r.ok) << narrow;
        EXPECT_EQ(a, r.ok ? narrow.c_str() + literal.size() : narrow.c_str());
    }
    // This form returns true even when the number is too large, so a caller must look at overflow
    // as well. 2^64 - 1 still fits and reads as -1 in the signed output; one more wraps to 0 and
    // sets the flag, in decimal and in hex.
    struct bounded { const char16_t* text; int64_t value; bool overflow; };
    const bounded bs[] = {
        {u"18446744073709551615", -1, false}, {u"18446744073709551616", 0, true},
        {u"0xffffffffffffffff", -1, false}, {u"0x10000000000000000", 0, true}, {u"-7", -7, false},
    };
    for (const bounded& b : bs) {
        const char16_t* c = b.text;
        int64_t v = 0;
        // Fresh for each row, so a flag set by one number cannot carry over to the next.
        bool overflow = false;
        EXPECT_TRUE(cl::parse_int_w(c, v, 10, overflow)) << cl::to_utf8(b.text);
        EXPECT_EQ(v, b.value) << cl::to_utf8(b.text);
        EXPECT_EQ(overflow, b.overflow) << cl::to_utf8(b.text);
    }
    // A null cursor is answered with false and not followed. v has no start value because it is
    // not read here.
    const char16_t* none = nullptr;
    int64_t v;
    EXPECT_FALSE(cl::parse_int_w(none, v, 10));
    EXPECT_FALSE(cl::skip_class(none, cl::cc_space));
}

// Pins exact masks, so a change to a class bit or to one entry shows up here before it alters the
// scanners that rely on the classes.
TEST(char_class, table_entries)
{
    struct row { int c; uint16_t mask; };
    const row rows[] = {
        {' ', 0x0048}, {0, 0x0120}, {'7', 0x0084}, {'c', 0x0082}, {'-', 0x0410}, {'_', 0x0210},
        {'.', 0x1010}, {'~', 0x2010}, {'+', 0x4010}, {'\t', 0x0028}, {'G', 0x0001}, {'F', 0x0081},
        {0x7F, 0x0020}, {'!', 0x0010}, {0x80, 0}, {0xFF, 0},
    };
    for (const row& r : rows) EXPECT_EQ(cl::char_class_table[r.c], r.mask) << r.c;
    // Where char is signed this is a negative number, so the lookup has to go through an unsigned
    // byte and not index before the table.
    EXPECT_EQ(cl::char_class(char(0xE9)), 0);
    EXPECT_EQ(cl::char_class(char16_t(0x141)), 0);                // low byte 'A', but above 127
    // Runs over all 256 byte values; the int counter lets the loop end, which a uint8_t counter
    // would never do.
    for (int c = 0; c < 256; ++c) EXPECT_FALSE(cl::ctype_bit11(uint8_t(c)));
}

}  // namespace
