// int_text_test.cpp: integer text in every radix, against std::to_chars, and
// the decimal, base-36 and hex helpers.
#include "common/text/int_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <random>

namespace {

// Takes each unit over as one char, which is right for these texts because digits, letters and '-'
// are all ASCII.
std::string narrow_of(const std::u16string& s)
{
    return std::string(s.begin(), s.end());
}

// The signed form writes a '-' in radix 10 alone; elsewhere it shows the 64-bit pattern, so -1 in
// radix 16 is sixteen f. In radix 8 the 64 bits make 21 full digits and one bit, hence the leading
// 1 of -2. A radix outside 2 to 36 gives an empty string.
TEST(int_text, radix_texts)
{
    struct row { int64_t v; int radix; const char* i64; const char* ui64; };
    const row rows[] = {
        {-1, 10, "-1", "18446744073709551615"},
        {-1, 16, "ffffffffffffffff", "ffffffffffffffff"},
        {0, 10, "0", "0"},
        {0, 2, "0", "0"},
        {35, 36, "z", "z"},
        {36, 36, "10", "10"},
        {INT64_MIN, 10, "-9223372036854775808", "9223372036854775808"},
        {INT64_MAX, 10, "9223372036854775807", "9223372036854775807"},
        {255, 2, "11111111", "11111111"},
        {-2, 8, "1777777777777777777776", "1777777777777777777776"},
        {12345, 1, "", ""},                                    // no such radix
        {12345, 37, "", ""},
    };
    for (const row& r : rows) {
        char a[cl::int_text_size], b[cl::int_text_size];
        char16_t w[cl::int_text_size];
        EXPECT_STREQ(cl::_i64toa(r.v, a, r.radix), r.i64) << r.v << " radix " << r.radix;
        EXPECT_STREQ(cl::_ui64toa(uint64_t(r.v), b, r.radix), r.ui64) << r.v << " radix " << r.radix;
        EXPECT_EQ(narrow_of(cl::_i64tow(r.v, w, r.radix)), r.i64);
        EXPECT_EQ(narrow_of(cl::_ui64tow(uint64_t(r.v), w, r.radix)), r.ui64);
    }
}

TEST(int_text, core_and_32_bit_forms)
{
    char a[cl::int_text_size];
    char16_t w[cl::int_text_size];
    // The last argument says that the pattern is negative, so 2^64 - 5 is negated and printed as
    // "-5"; with false the same bits are printed as they stand.
    cl::i64toa_core(uint64_t(-5), a, 10, true);             // the raw pattern, negated by the core
    EXPECT_STREQ(a, "-5");
    cl::i64toa_core(uint64_t(-5), a, 16, false);
    EXPECT_STREQ(a, "fffffffffffffffb");
    // The 32-bit forms have no sign even in radix 10.
    EXPECT_STREQ(cl::itoa_radix(uint32_t(-1), a, 10), "4294967295");
    EXPECT_STREQ(cl::itoa_radix(0xbeef, a, 16), "beef");
    EXPECT_EQ(std::u16string(cl::itow_radix(uint32_t(-1), w, 10)), u"4294967295");
}

TEST(int_text, matches_to_chars_over_random_values)
{
    std::mt19937_64 rnd(3);
    for (int i = 0; i < 5000; ++i) {
        // The random shift of 0 to 63 bits mixes short numbers with full-width ones, which plain
        // random values would hardly contain.
        const uint64_t v = rnd() >> (rnd() % 64);
        const unsigned radix = 2 + unsigned(rnd() % 35);
        // With no shift and radix 2 a value can need 64 digits, so the buffer size has to allow
        // for that.
        char ours[cl::int_text_size], theirs[cl::int_text_size];
        const std::size_t n = cl::uint_to_chars(v, ours, radix);
        const auto res = std::to_chars(theirs, theirs + sizeof theirs, v, int(radix));
        // Both texts are built from their lengths, since std::to_chars writes no terminator.
        EXPECT_EQ(std::string(ours, n), std::string(theirs, res.ptr)) << v << " radix " << radix;
        const int64_t s = int64_t(v) * ((rnd() & 1) ? -1 : 1);
        const std::size_t m = cl::int_to_chars(s, ours);
        const auto res2 = std::to_chars(theirs, theirs + sizeof theirs, s);
        EXPECT_EQ(std::string(ours, m), std::string(theirs, res2.ptr));
    }
}

TEST(int_text, u128_text)
{
    // The first half of the value is the low one: {0, 1} is 2^64, a 1 and sixteen zeros in radix
    // 16. For radix 40 the returned length is 0.
    struct row { cl::u128 v; unsigned radix; const char* text; };
    const row rows[] = {
        {{0, 0}, 10, "0"},
        {{~uint64_t{0}, ~uint64_t{0}}, 10, "340282366920938463463374607431768211455"},
        {{0, 1}, 16, "10000000000000000"},
        {{5, 0}, 2, "101"},
        {{1, 1}, 40, ""},
    };
    for (const row& r : rows) {
        char out[cl::u128_text_size];
        char16_t w[cl::u128_text_size];
        EXPECT_EQ(std::string(out, cl::u128_to_chars(r.v, out, r.radix)), r.text);
        EXPECT_EQ(narrow_of(std::u16string(w, cl::u128_to_chars(r.v, w, r.radix))), r.text);
    }
}

TEST(int_text, wide_decimal_and_helpers)
{
    EXPECT_EQ(cl::to_wstring_int(0), u"0");
    EXPECT_EQ(cl::to_wstring_int(INT32_MIN), u"-2147483648");
    EXPECT_EQ(cl::to_wstring_int(-7), u"-7");
    EXPECT_EQ(cl::to_wstring_uint(4294967295u), u"4294967295");
    EXPECT_EQ(cl::uint_to_wstring(42), u"42");
    EXPECT_EQ(cl::uint64_to_wstring(UINT64_MAX), u"18446744073709551615");
    EXPECT_EQ(cl::to_base36_w(35), u"z");
    EXPECT_EQ(cl::to_base36_w(36), u"10");
    EXPECT_EQ(cl::to_base36_w(0), u"0");
    EXPECT_EQ(cl::byte_to_hex(10), "0a");
    EXPECT_EQ(cl::byte_to_hex(0xF0), "f0");
    EXPECT_EQ(cl::pow10_u64(0), 1u);
    EXPECT_EQ(cl::pow10_u64(3), 1000u);
    EXPECT_EQ(cl::pow10_u64(19), 10000000000000000000u);
    // 10^20 no longer fits in 64 bits, so larger exponents stay at 10^19 and do not wrap.
    EXPECT_EQ(cl::pow10_u64(25), 10000000000000000000u);
}

}  // namespace
