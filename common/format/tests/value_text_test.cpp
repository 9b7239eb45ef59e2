// value_text_test.cpp: counts with unit letters, time spans and padded
// decimal digits.
#include "common/format/value_text.h"

#include <gtest/gtest.h>

#include "common/text/utf8.h"

namespace {

TEST(format_units, unit_letters_digits_and_options)
{
    struct row { uint64_t value; uint32_t options; const char* expected; };
    // Options of 0 give a budget of six digits: 999999 still fits, while 1000000 moves to K as
    // 976.5625 and is cut, not rounded, to 976.562. UINT64_MAX stops at P, because 16383 already
    // fits the six digits, and one decimal is left. The row with named options allows four digits:
    // 1.500 loses its trailing zeros.
    const row rows[] = {
        {0, 0x49, "0"},
        {1023, 0x49, "1023"},
        {1024, 0x49, "1K"},
        {1536, 0x49, "1.5K"},
        {1048575, 0x49, "1023K"},
        {1234567, 0x49, "1.177M"},
        {1536, 0x449, "1.5k"},
        {0 - uint64_t(1536), 0x149, "-1.5K"},
        {1536, 0xC8, "1.500 K"},
        {1536, 0xC9, "1.500K"},
        {999999, 0, "999999 "},
        {1000000, 0, "976.562 K"},
        {1234567, 0x200, "1234.56 K"},
        {1536, 0x28, "1 K"},
        {123456789, 0x2C, "117 M"},
        {1536, 0, "1536 "},
        {10000000, 0, "9765.62 K"},
        {1000000, 0x209, "1000K"},
        {1000000, 0x249, "1M"},
        {0, 0x40, "0 "},
        {UINT64_MAX, 0x49, "15.99E"},
        {UINT64_MAX, 0x249, "18.44E"},
        {UINT64_MAX, 0, "16383.9 P"},
        {1536, cl::units_no_blank | cl::units_largest | cl::units_digits(4) | cl::units_signed, "1.5K"},
        {500, 73, "500"},
        {5120, 73, "5K"},
        {1048576, 73, "1M"},
    };
    for (const row& r : rows) {
        // Both widths must give the same text; the wide one is compared through UTF-8.
        EXPECT_EQ(cl::format_units(r.value, r.options), r.expected) << r.value << " / 0x" << std::hex << r.options;
        EXPECT_EQ(cl::to_utf8(cl::format_units_w(r.value, r.options)), r.expected) << r.value;
    }
    EXPECT_EQ(cl::to_units_wstring(2048, 0x49), u"2K");
}

TEST(duration_to_string, parts_units_and_limits)
{
    using cl::duration_ms, cl::duration_us, cl::duration_ns, cl::duration_parts;
    struct row { uint64_t value; uint32_t flags; const char* expected; };
    // The values sit on both sides of each switch: 5999 seconds are still minutes and 6000 become
    // hours, 172799 are hours and 172800 become days. With duration_parts, three decimals count as
    // one part, so a limit of 3 leaves 1.234567890s with six decimals, rounded to 1.234568s.
    const row rows[] = {
        {90061, 0, "25h 1m 1s"},
        {0, 0, "0s"},
        {1500, duration_ms, "1.500s"},
        {172800, duration_parts(1), "2d"},
        {59, 0, "59s"},
        {60, 0, "1m 0s"},
        {5999, 0, "99m 59s"},
        {6000, 0, "1h 40m 0s"},
        {172799, 0, "47h 59m 59s"},
        {172800, 0, "2d 0h 0m 0s"},
        {63072000, 0, "2a 0d 0h 0m 0s"},
        {63072000 + 90061, duration_parts(2), "2a 1d"},
        {63072000, duration_parts(1), "2a"},
        {90061, duration_parts(2), "25h 1m"},
        {90061, duration_parts(3), "25h 1m 1s"},
        {1000, duration_ms, "1s"},   // a zero fraction is left out
        {1234567, duration_us, "1.234567s"},
        {1234567890, duration_ns, "1.234567890s"},
        {1234567890, duration_ns | duration_parts(3), "1.234568s"},
        {1234567890, duration_ns | duration_parts(2), "1.235s"},
        {1234567890, duration_ns | duration_parts(1), "1s"},
        {1999600, duration_us | duration_parts(2), "1.999s"},   // rounding stops short of 2s
        {61500, duration_ms | duration_parts(2), "1m 1s"},
        {1500, duration_ms | duration_us, "0.001500s"},          // the finer unit wins
    };
    for (const row& r : rows)
        EXPECT_EQ(cl::duration_to_string(r.value, r.flags), r.expected) << r.value << " flags " << r.flags;
}

TEST(uint_to_dec_padded, pads_to_the_minimum)
{
    struct row { uint64_t v; uint32_t min; const char* expected; };
    // The minimum of 40 is held to 32 digits, so the buffer of 40 is large enough for every row.
    const row rows[] = {{7, 3, "007"}, {12345, 1, "12345"}, {0, 1, "0"}, {0, 0, "0"},
                        {UINT64_MAX, 1, "18446744073709551615"}, {5, 40, "00000000000000000000000000000005"}};
    for (const row& r : rows) {
        char buf[40];
        char* end = cl::uint_to_dec_padded(buf, r.v, r.min);
        // The function writes no terminator; the returned end is what bounds the text.
        EXPECT_EQ(std::string(buf, end), r.expected) << r.v;
    }
}

}  // namespace
