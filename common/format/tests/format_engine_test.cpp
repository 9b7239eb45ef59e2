// format_engine_test.cpp: placeholders, flags and argument kinds of the
// format engine, every row run through the narrow and the UTF-16 formatter.
#include "common/format/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "common/format/tests/format_test_util.h"

namespace {

using format_test::arg;
using format_test::raw_str;
using format_test::run;

// One table line. The text stays narrow because run widens it for the second pass, and args are
// added in their order. The expected text is a std::string, not a pointer, so that it can hold a
// NUL, as one row of the strings test needs.
struct row {
    const char* text;
    std::vector<arg> args;
    std::string expected;
};

// Compares both formatters with the same UTF-8 text, so only results that the two widths share
// belong in a table. EXPECT_EQ lets later rows run after a mismatch, and the streamed text names
// the row.
void check_both(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        EXPECT_EQ(run<char>(r.text, r.args), r.expected) << "narrow: " << r.text;
        EXPECT_EQ(run<char16_t>(r.text, r.args), r.expected) << "wide: " << r.text;
    }
}

// "%?" takes its form from the argument's type, while a letter imposes its own: the bits ffffffff
// in a uint32_t print as 4294967295 under "%?" and as -1 under "%d". Hex keeps the argument's
// size, so -1 gives 8 digits as int32_t and 16 as int64_t. "%z" counts in base 36 and "%m" in base
// 64: 71 is 1*36+35, "1z", and 64 is 1*64+0, "BA". A zero under "%c" adds no character, yet the
// width still pads.
TEST(format_engine, integer_conversions)
{
    check_both({
        {"%?", {INT32_MIN}, "-2147483648"},
        {"%?", {uint32_t(4294967295u)}, "4294967295"},
        {"%d", {uint32_t(4294967295u)}, "-1"},
        {"%i", {int32_t(-7)}, "-7"},
        {"%u", {int32_t(-1)}, "4294967295"},
        {"%?", {INT64_MIN}, "-9223372036854775808"},
        {"%?", {UINT64_MAX}, "18446744073709551615"},
        {"%#x", {255}, "0xff"},
        {"%#X", {255}, "0xFF"},
        {"%#x", {0}, "0"},
        {"%x", {int32_t(-1)}, "ffffffff"},
        {"%x", {int64_t(-1)}, "ffffffffffffffff"},
        {"%#o", {8}, "010"},
        {"%?", {(const void*)uintptr_t(4660)}, "0x1234"},
        {"%p", {255}, "0xff"},
        {"%z", {35}, "z"},
        {"%Z", {36}, "10"},
        {"%z", {71}, "1z"},
        {"%Z", {71}, "1Z"},
        {"%m", {64}, "BA"},
        {"%m", {0}, "A"},
        {"%m", {63}, "/"},
        {"%c", {65}, "A"},
        {"%c", {0}, ""},
        {"%5c", {0}, "     "},
        {"%q", {int32_t(-3)}, "-3"},   // unknown letters print signed decimal
    });
}

// The width counts sign, prefix and separators: 255 under "%#08x" is "0x" plus six digits. A
// precision turns zero filling off, so "%08.3?" pads "042" with blanks. With "," the precision
// sets a decimal point in an integer, 12345 becoming 123.45, and "~" limits the significant
// digits: 123.456 at four is 123.5, but at two still 123, as whole digits are kept. A "*" takes an
// argument ahead of the value; a negative width aligns left and a negative precision counts as
// none.
TEST(format_engine, flags_width_and_precision)
{
    check_both({
        {"%08x", {255}, "000000ff"},
        {"%#08x", {255}, "0x0000ff"},
        {"%-6?|", {42}, "42    |"},
        {"%06?", {-42}, "-00042"},
        {"%+?", {5}, "+5"},
        {"% ?", {5}, " 5"},
        {"%+?", {-5}, "-5"},
        {"%.5?", {42}, "00042"},
        {"%08.3?", {42}, "     042"},
        {"%0?", {7}, "7"},
        {"%02?", {7}, "07"},
        {"%04?", {123}, "0123"},
        {"%-05?|", {7}, "7    |"},   // left alignment fills with blanks
        {"%'?", {1234567}, "1,234,567"},
        {"%'?", {123}, "123"},
        {"%'?", {-1234}, "-1,234"},
        {"%'?", {UINT64_MAX}, "18,446,744,073,709,551,615"},
        {"%'x", {0x123456}, "12:3456"},
        {"%'10?", {1234567}, " 1,234,567"},
        {"%,.2?", {12345}, "123.45"},
        {"%,.2?", {5}, "0.05"},
        {"%,.2?", {-5}, "-0.05"},
        {"%,.0?", {5}, "5"},
        {"%#,.2?", {12300}, "123"},
        {"%#,.2?", {12340}, "123.4"},
        {"%,.2?", {1310}, "13.10"},
        {"%,.3~4?", {123456}, "123.5"},
        {"%,.3~2?", {123456}, "123"},
        {"%,.3~4?", {-123456}, "-123.5"},
        {"%*?", {5, 42}, "   42"},
        {"%*?", {-5, 42}, "42   "},
        {"%0*?", {4, 7}, "0007"},
        {"%,.*?", {2, 12345}, "123.45"},
        {"%0,.*?", {3, 5}, "0.005"},
        {"%.*?", {-1, "abcdef"}, "abcdef"},
        {"%5L?", {42}, "   42"},
        {"%lld", {int64_t(-1)}, "-1"},
        {"%hd", {3}, "3"},
        {"%I64x", {uint64_t(255)}, "ff"},
    });
}

// A null raw_str with its flag clear is an empty field that is still padded; with the flag set,
// even the address 4095 prints "(null)" instead of being read. A given length replaces the search
// for a terminator, so the NUL inside "ab\0cd" is printed. The last rows print the pointer itself,
// so their expected text is built from the same address at run time.
TEST(format_engine, strings)
{
    const char* text = "text";
    check_both({
        {"%?", {"abc"}, "abc"},
        {"%s", {"abc"}, "abc"},
        {"%.3?", {"abcdef"}, "abc"},
        {"%5?", {"ab"}, "   ab"},
        {"%05?", {"ab"}, "000ab"},
        {"%-5?|", {"ab"}, "ab   |"},
        {"%?", {(const char*)nullptr}, "(null)"},
        {"%.2?", {(const char*)nullptr}, "(n"},
        {"%?", {raw_str{nullptr, -1, false}}, ""},
        {"%4?|", {raw_str{nullptr, -1, false}}, "    |"},
        {"%?", {raw_str{(const char*)uintptr_t(4095), -1, true}}, "(null)"},
        {"%?", {raw_str{"abcdef", 2, true}}, "ab"},
        {"%.4?", {raw_str{"ab\0cd", 5, true}}, std::string("ab\0c", 4)},
        {"%?", {std::u16string_view(u"wide")}, "wide"},
        {"%.3?", {std::u16string_view(u"abcdef")}, "abc"},
        {"%5?", {std::u16string_view(u"ab")}, "   ab"},
        {"%x", {text}, cl::format("%#x", uint64_t(uintptr_t(text)))},
        {"%X", {text}, cl::format("%#X", uint64_t(uintptr_t(text)))},
    });
}

TEST(format_engine, strings_cross_the_width)
{
    // Precision counts the characters examined of a NUL-terminated text of
    // the other width, and cuts the converted text again.
    EXPECT_EQ(cl::format("%.3?", u"abcdef"), "abc");
    EXPECT_EQ(cl::format(u"%5?", "ab"), u"   ab");
    // Called directly, since check_both compares the wide result as UTF-8, where this letter takes
    // two bytes and not the single 0xe9.
    EXPECT_EQ(cl::format("%?", u"caf\u00e9"), "caf\xe9");   // the ANSI code page
    EXPECT_EQ(cl::format(u"%?", "caf\xe9"), u"caf\u00e9");
    // Strings that carry a length keep their inner NUL through the conversion, 3 + 1 + 3
    // characters. The expected text needs its length spelled out, or it would end at the first
    // NUL.
    EXPECT_EQ(cl::format("%?|%?", std::u16string(u"a\0b", 3), std::string("c\0d", 3)),
              std::string("a\0b|c\0d", 7));
}

// Halves round away from zero, 2.5 to 3 and -2.5 to -3, where printf usually rounds to even.
// Negative zero loses its sign. Zero filling goes between sign and digits: "%011?" turns the nine
// characters of -3.500000 into -003.500000. Values out of range and NaN become marker texts, which
// a precision cuts like a string, hence "#OV".
TEST(format_engine, doubles)
{
    check_both({
        {"%?", {1.5}, "1.500000"},
        {"%#?", {1.5}, "1.5"},
        {"%#?", {2.0}, "2"},
        {"%#?", {100.0}, "100"},
        {"%.0?", {2.5}, "3"},
        {"%.0?", {-2.5}, "-3"},
        {"%.2?", {0.005}, "0.01"},
        {"%?", {-0.0}, "0.000000"},
        {"%~4?", {123.456}, "123.5"},
        {"%.3?", {-1.0625}, "-1.063"},
        {"%08.2?", {-3.14159}, "   -3.14"},
        {"%08?", {-3.5}, "-3.500000"},
        {"%011?", {-3.5}, "-003.500000"},
        {"%+.1?", {2.0}, "+2.0"},
        {"%.2?", {0.999}, "1.00"},
        {"%?", {1e20}, "#OVERFLOW#"},
        {"%.3?", {1e20}, "#OV"},
        {"%12?", {1e20}, "  #OVERFLOW#"},
        {"%?", {-std::numeric_limits<double>::infinity()}, "#OVERFLOW#"},
        {"%?", {std::nan("")}, "#NAN#"},
        {"%.18?", {0.5}, "0.500000000000000000"},
        {"%.100?", {0.5}, "0.500000000000000000"},   // 18 decimals at most
    });
}

// A placeholder without an argument prints nothing, not even its width, while the literal text
// around it stays. Arguments left over are appended after the text in their order, and there a
// uint32_t loses its unsigned form: 4294967295 becomes -1. A lone "%" at the end still takes an
// argument.
TEST(format_engine, literal_text_missing_and_surplus_arguments)
{
    check_both({
        {"100%%", {}, "100%"},
        {"abc%", {}, "abc"},
        {"a=%? b=%?", {5}, "a=5 b="},
        {"a=%? b=%5? c", {5}, "a=5 b= c"},
        {"%% %?%%", {}, "% %"},
        {"x", {1, 2}, "x12"},
        {"x", {uint32_t(4294967295u)}, "x-1"},   // surplus integers print signed
        {"x", {"s", 3}, "xs3"},
        {"%", {7}, "7"},
        {"", {}, ""},
    });
}

// The formatter has to remember a half-filled placeholder between calls: 8 becomes the width, 3
// the decimals and 4 the significant digits. Only then is 123456 printed, as 123.456 rounded to
// 123.5 and padded to 8 characters.
TEST(format_engine, star_arguments_come_before_the_value_in_separate_calls)
{
    cl::basic_format<char> f("[%,*.*~*?]");
    f.add(8);
    f.add(3);
    f.add(4);
    f.add(123456);
    EXPECT_EQ(f.str(), "[   123.5]");
}

// Under "%?" a bool, an enum and a char print as numbers, so 'A' gives 65. The char array has no
// terminator, so its extent must bound the read. A literal nullptr prints 0, unlike a null const
// char*, which prints "(null)".
TEST(format_engine, typed_arguments)
{
    enum class colour : uint8_t { red = 3 };
    char array[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};   // no terminator
    std::string s = "str";
    std::u16string w = u"wstr";
    EXPECT_EQ(cl::format("%? %? %? %?", true, colour::red, 'A', uint8_t(200)), "1 3 65 200");
    EXPECT_EQ(cl::format("%? %? %?", short(-2), 3000000000u, -5000000000LL), "-2 3000000000 -5000000000");
    EXPECT_EQ(cl::format("%?|%?|%?|%?", array, s, std::string_view("view"), w), "abcdefgh|str|view|wstr");
    EXPECT_EQ(cl::format("%?", nullptr), "0");
    EXPECT_EQ(cl::format("[%?%?]", std::string_view(), std::u16string_view()), "[]");
    EXPECT_EQ(cl::format("%?", 2.25), "2.250000");
    EXPECT_EQ(cl::format(u"%? %?", -1, 1u), u"-1 1");
}

TEST(format_engine, malformed_format_texts_end_quietly)
{
    // Every text, with or without arguments, gives some text and touches
    // nothing beyond its terminator.
    const char* texts[] = {"%",  "%-",   "%.",   "%~",    "%*",     "%.*",   "%~*",  "%I6",
                           "%I", "%l",   "%ll",  "%h",    "%k",     "%K",    "%#k",  "%999999?",
                           "%.999?", "%~99?", "%,.127?", "%*.*~*", "%%%",  "%'''x", "%0000", "%k%"};
    for (const char* t : texts) {
        std::string a = cl::format(t);
        std::string b = cl::format(t, 5, -7, "s", 123456789012345LL);
        std::u16string w = cl::format(format_test::widen<char16_t>(t).c_str(), 5, 2.5, u"w");
        // One of the texts asks for a width of 999999; this bound shows that such a number is not
        // taken as it stands.
        EXPECT_LT(b.size(), 400u) << t;
        (void)a;
        (void)w;
    }
    EXPECT_EQ(cl::format("%999?", 1).size(), 127u);   // width stops at 127
    // The limit of 127 on the width does not cut the decimals: 127 of them make 129 characters
    // with the leading "0.".
    EXPECT_EQ(cl::format("%,.127?", 5), "0." + std::string(126, '0') + "5");
}

// With "#" a letter appears only where the division is exact, so that no value is lost: 2000 is
// "2k", but 1500 stays as it is. "k" divides by 1000 and "K" by 1024, which is why 2000 under "K"
// also stays whole. The letter counts toward the width: "%6k?" pads "5k" with four blanks.
TEST(format_engine, unit_letters_print_what_the_number_scanner_reads_back)
{
    check_both({
        {"%#k?", {2000}, "2k"},
        {"%#K?", {2048}, "2K"},
        {"%#k?", {1500}, "1500"},
        {"%#K?", {2000}, "2000"},
        {"%#k?", {0}, "0"},
        {"%#k?", {3000000}, "3M"},
        {"%#k?", {uint64_t(7'000'000'000'000'000ull)}, "7P"},
        {"%#k?", {uint64_t(7'000'000'000'000'000'000ull)}, "7000P"},   // no letter beyond P
        {"%#K?", {1048576}, "1M"},
        {"%#K?", {uint64_t(1) << 40}, "1T"},
        {"%#K?", {3072}, "3K"},
        {"%#k?", {-2000}, "-2k"},
        {"%#kd", {uint32_t(4294967295u)}, "-1"},
        {"%#ku", {4000}, "4k"},
        {"%k?", {5000}, "5k"},
        {"%6k?|", {5000}, "    5k|"},
        {"%'k?", {1234000}, "1,234k"},
        {"%k", {5}, "5"},          // a lone k is a conversion letter
        {"%k:", {5}, "5:"},
    });
}

// The first of two equally long zero runs is shortened, and even a single zero group becomes "::".
// For IPv6 "#" adds brackets and "0" writes the zero groups out, while for an IPv4 address "0" is
// plain filling.
TEST(format_engine, network_values)
{
    using format_test::v6;
    // The ff ff before the last four bytes marks an IPv4 address, printed with dots whatever the
    // flags. Without it, as in compat, the same bytes print as the groups c0a8:102.
    cl::dual_ip_adr mapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 2}};
    cl::dual_ip_adr compat{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 2}};
    cl::eth_adr mac{{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}};
    cl::guid g{0x01234567, 0x89ab, 0xcdef, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    check_both({
        {"%?", {cl::ip_adr{{10, 0, 0, 1}}}, "10.0.0.1"},
        {"%#016?", {cl::ip_adr{{10, 0, 0, 1}}}, "0000000010.0.0.1"},   // a text field: the fill pads
        {"%?", {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})}, "2001:db8::1:0:0:1"},
        {"%?", {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1})}, "2001:db8::1:1:1:1:1"},
        {"%?", {v6({0, 0, 0, 0, 0, 0, 0, 1})}, "::1"},
        {"%?", {v6({1, 0, 0, 0, 0, 0, 0, 0})}, "1::"},
        {"%?", {v6({})}, "::"},
        {"%#?", {v6({0, 0, 0, 0, 0, 0, 0, 1})}, "[::1]"},
        {"%0?", {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})}, "2001:db8:0:0:1:0:0:1"},
        {"%0.20?", {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})}, "2001:db8::1:0:0:1"},   // "." resets the fill
        {"%-6?|", {v6({0, 0, 0, 0, 0, 0, 0, 1})}, "::1   |"},
        {"%?", {mapped}, "192.168.1.2"},
        {"%#0?", {mapped}, "192.168.1.2"},
        {"%?", {compat}, "::c0a8:102"},
        {"%#?", {compat}, "[::c0a8:102]"},
        {"%?", {mac}, "00:1a:2b:3c:4d:5e"},
        {"%#?", {mac}, "00-1a-2b-3c-4d-5e"},
        {"%x", {mac}, "00:1a:2b:3c:4d:5e"},   // the letter does not matter
        {"%?", {g}, "01234567-89ab-cdef-0123-456789abcdef"},
    });
}

// One connection uses up one placeholder, so width and precision apply to the joined text: 26
// characters in a field of 30 leave four blanks.
TEST(format_engine, connections_print_both_endpoints_as_one_text_field)
{
    const cl::dual_ip_adr v4{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}};
    const cl::dual_ip_adr v6{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    const cl::dual_ip_adr none{};
    // This test needs its own row type because arg has no kind for a connection, and it runs the
    // narrow formatter only.
    struct row { const char* text; cl::dual_ip_adr first; uint16_t first_port; cl::dual_ip_adr second;
                 uint16_t second_port; std::string expected; };
    const row rows[] = {
        {"%?", v4, 80, v6, 65535, "10.0.0.1:80 to 2001:db8::1:65535"},
        {"%#0?", v6, 443, v4, 0, "2001:db8::1:443 to 10.0.0.1:0"},         // "#" and "0" do not reach the parts
        {"%x", none, 1, none, 2, ":::1 to :::2"},                            // nor does the letter
        {"[%-30?]", v4, 80, v4, 81, "[10.0.0.1:80 to 10.0.0.1:81    ]"},
        {"[%30?]", v4, 80, v4, 81, "[    10.0.0.1:80 to 10.0.0.1:81]"},
        {"%.11?|", v4, 80, v6, 1, "10.0.0.1:80|"},                           // a precision cuts the text
        {"a %? b %d", v4, 7, v4, 8, "a 10.0.0.1:7 to 10.0.0.1:8 b "},        // the next placeholder waits
    };
    for (const row& r : rows) {
        cl::basic_format<char> f(r.text);
        f.add_connection(r.first, r.first_port, r.second, r.second_port);
        EXPECT_EQ(f.str(), r.expected) << r.text;
    }
    // The longest endpoints fit.
    const cl::dual_ip_adr longest{{0xfe, 0x80, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44,
                                   0x55, 0x66}};
    // No group is zero, so nothing is shortened: each endpoint takes 39 characters of address, a
    // colon and 5 digits, and with " to " the text is 94 long.
    cl::basic_format<char> f("%?");
    f.add_connection(longest, 65535, longest, 65535);
    EXPECT_EQ(f.str(), "fe80:1234:5678:9abc:def0:1122:3344:5566:65535 to fe80:1234:5678:9abc:def0:1122:3344:5566:65535");
}

}  // namespace
