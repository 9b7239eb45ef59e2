// value_text.h: counts with a magnitude letter, time spans in years, days,
// hours, minutes and seconds, and zero-padded decimal digits.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

// Option bits of format_units.
inline constexpr uint32_t units_no_blank = 0x001;    // no blank before the letter
inline constexpr uint32_t units_digits_mask = 0x01E; // digit count << 1: 1 to 15, 0 means 6
inline constexpr uint32_t units_total = 0x020;       // the count is a budget for the whole text
inline constexpr uint32_t units_largest = 0x040;     // the largest unit the value reaches
inline constexpr uint32_t units_keep_zeros = 0x080;  // keep trailing zeros of the fraction
inline constexpr uint32_t units_signed = 0x100;      // the value is a signed 64-bit number
inline constexpr uint32_t units_decimal = 0x200;     // steps of 1000, else 1024
inline constexpr uint32_t units_lower = 0x400;       // lower-case letter

constexpr uint32_t units_digits(uint32_t count) { return (count & 0xF) << 1; }

// A count with a letter K, M, G, T, P or E: the number (the count limits its
// decimals, never its whole part, and the fraction is truncated), the
// separator, the letter. A count below the first unit gets no letter but
// keeps the separator, so that a unit after it in the caller's text lines up.
std::string format_units(uint64_t value, uint32_t options);
std::u16string format_units_w(uint64_t value, uint32_t options);
std::u16string to_units_wstring(uint64_t value, uint32_t options);

// Flags of duration_to_string: the unit of the value (the highest bit set
// wins; none: seconds) and the largest number of parts (0: no limit).
inline constexpr uint32_t duration_ms = 0x01;
inline constexpr uint32_t duration_us = 0x02;
inline constexpr uint32_t duration_ns = 0x04;
constexpr uint32_t duration_parts(uint32_t n) { return (n & 7) << 3; }

// "3a 12d 5h 1m 7.250s": parts from two years, two days, 6000 seconds and a
// minute up, then the seconds with as many decimals as the unit and the
// part limit allow.
std::string duration_to_string(uint64_t value, uint32_t flags);

// The decimal digits of v, left-padded with '0' to at least min_digits
// (1 to 32), without a terminator; returns the position after the last digit.
char* uint_to_dec_padded(char* out, uint64_t v, uint32_t min_digits);

}  // namespace cl
