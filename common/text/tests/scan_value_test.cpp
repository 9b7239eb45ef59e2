// scan_value_test.cpp: the format-driven scanner's report of a number that
// does not fit its width, row by row at both widths; what it reads and where
// it stops stay as without the report.
#include "common/text/scan_value.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct row {
    const char* text;
    const char* format;
    bool is_signed;
    bool wide;           // scan_value64
    uint64_t value;      // as stored when it fits (0 in rows that overflow)
    int used;            // characters read; 0: nothing
    bool overflow;
};

std::u16string wide_text(const char* text)
{
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

TEST(scan_value, numbers_that_do_not_fit_are_reported)
{
    const row rows[] = {
        // 32 bits, unsigned: up to 2^32 - 1.
        {"4294967295", "%?", false, false, 4294967295u, 10, false},
        {"4294967296", "%?", false, false, 0, 10, true},
        {"4294967297", "%?", false, false, 0, 10, true},
        {"18446744073709551616", "%?", false, false, 0, 20, true},
        {"99999999999999999999999", "%?", false, false, 0, 23, true},
        {"0xFFFFFFFF", "%#k?", false, false, 0xFFFFFFFFu, 10, false},
        {"0x100000000", "%#k?", false, false, 0, 11, true},
        {"4k", "%#k?", false, false, 4000, 2, false},
        {"4G", "%#k?", false, false, 4000000000u, 2, false},
        {"5G", "%#k?", false, false, 0, 2, true},
        {"4G", "%#K?", false, false, 0, 2, true},
        {"3G", "%#K?", false, false, 3221225472u, 2, false},
        {"4,294,967,296", "%'u", false, false, 0, 13, true},
        // 32 bits, signed: -2^31 to 2^31 - 1; hexadecimal digits fill the width.
        {"2147483647", "%d", false, false, 2147483647u, 10, false},
        {"2147483648", "%d", false, false, 0, 10, true},
        {"-2147483648", "%d", false, false, 2147483648u, 11, false},
        {"-2147483649", "%d", false, false, 0, 11, true},
        {"-1", "%#k?", true, false, 0xFFFFFFFFu, 2, false},
        {"0xFFFFFFFF", "%#k?", true, false, 0xFFFFFFFFu, 10, false},
        {"-0x80000000", "%#k?", true, false, 0x80000000u, 11, false},
        {"-0x80000001", "%#k?", true, false, 0, 11, true},
        {"3G", "%#k?", true, false, 0, 2, true},
        {"2G", "%#k?", true, false, 2000000000u, 2, false},
        // 64 bits.
        {"18446744073709551615", "%?", false, true, 18446744073709551615u, 20, false},
        {"18446744073709551616", "%?", false, true, 0, 20, true},
        {"18446744073709551617", "%#k?", true, true, 0, 20, true},
        {"9223372036854775807", "%d", false, true, 9223372036854775807u, 19, false},
        {"9223372036854775808", "%d", false, true, 0, 19, true},
        {"-9223372036854775808", "%d", false, true, 9223372036854775808u, 20, false},
        {"-9223372036854775809", "%d", false, true, 0, 20, true},
        {"16E", "%#K?", false, true, 16, 2, false},   // E is no unit: 16, then a stop
        {"16P", "%#K?", false, true, 18014398509481984u, 3, false},
        {"16385P", "%#K?", false, true, 0, 6, true},
        {"0x10000000000000000", "%#k?", false, true, 0, 19, true},
        // Nothing read: no report, the value untouched.
        {"abc", "%?", false, false, 77, 0, false},
        {"-", "%d", true, true, 77, 0, false},
    };
    for (const row& r : rows) {
        const std::u16string text = wide_text(r.text);
        const char16_t* start = text.c_str();
        bool overflow = !r.overflow;
        uint64_t value = 77;
        const char16_t* end;
        if (r.wide) {
            end = cl::scan_value64(start, r.format, value, r.is_signed, overflow);
        } else {
            uint32_t v32 = 77;
            end = cl::scan_value(start, r.format, v32, r.is_signed, overflow);
            value = v32;
        }
        const std::string what = std::string(r.text) + " " + r.format;
        EXPECT_EQ(end - start, r.used) << what;
        EXPECT_EQ(overflow, r.overflow) << what;
        if (!r.overflow) {
            EXPECT_EQ(value, r.value) << what;
        }

        // The form without the report reads the same.
        uint64_t plain = 77;
        const char16_t* plain_end;
        if (r.wide) {
            plain_end = cl::scan_value64(start, r.format, plain, r.is_signed);
        } else {
            uint32_t v32 = 77;
            plain_end = cl::scan_value(start, r.format, v32, r.is_signed);
            plain = v32;
        }
        EXPECT_EQ(plain_end, end) << what;
        EXPECT_EQ(plain, value) << what;
    }
}

}  // namespace
