// int_text.h: integers to text in any radix from 2 to 36 (narrow and UTF-16),
// the decimal and base-36 wide texts, two-digit hex and powers of ten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text/u128.h"

namespace cl {

// Room for the longest text of a 64-bit value: '-', 64 binary digits, NUL.
inline constexpr std::size_t int_text_size = 66;
// Room for the longest text of a u128: 128 binary digits and NUL.
inline constexpr std::size_t u128_text_size = 130;

// The digits of v in the radix, most significant first, without sign or NUL;
// returns their count. Digits are '0' to '9' then 'a' to 'z'. A radix outside
// 2 to 36 writes nothing and returns 0. out needs int_text_size - 2 characters.
std::size_t uint_to_chars(uint64_t v, char* out, unsigned radix = 10);
std::size_t uint_to_chars(uint64_t v, char16_t* out, unsigned radix = 10);
// Decimal with a leading '-' for negative values (the most negative included).
std::size_t int_to_chars(int64_t v, char* out);
std::size_t int_to_chars(int64_t v, char16_t* out);
// A u128 in the radix, as uint_to_chars; out needs u128_text_size - 1 characters.
std::size_t u128_to_chars(const u128& v, char* out, unsigned radix = 10);
std::size_t u128_to_chars(const u128& v, char16_t* out, unsigned radix = 10);

// NUL-terminated forms into a caller's buffer of int_text_size characters.
// '-' and the magnitude of v when negative is set, else v unsigned.
void i64toa_core(uint64_t v, char* buffer, unsigned radix, bool negative);
// Signed only in radix 10; in every other radix the 64-bit pattern prints unsigned.
char* _i64toa(int64_t v, char* buffer, int radix);
char* _ui64toa(uint64_t v, char* buffer, int radix);
char16_t* _i64tow(int64_t v, char16_t* buffer, int radix);
char16_t* _ui64tow(uint64_t v, char16_t* buffer, int radix);
// The 32-bit value unsigned in every radix: itoa_radix(-1, 10) is "4294967295".
char* itoa_radix(uint32_t v, char* buffer, int radix);
char16_t* itow_radix(uint32_t v, char16_t* buffer, int radix);

// Plain decimal wide text, no padding, no separators.
std::u16string to_wstring_int(int32_t v);
std::u16string to_wstring_uint(uint32_t v);
std::u16string uint_to_wstring(uint32_t v);
std::u16string uint64_to_wstring(uint64_t v);
// Base 36, digits "0123456789abcdefghijklmnopqrstuvwxyz".
std::u16string to_base36_w(uint64_t v);
// Two lower-case hex digits, high nibble first.
std::string byte_to_hex(uint8_t b);
// 10 to the power n; n above 19 counts as 19.
uint64_t pow10_u64(uint32_t n);

}  // namespace cl
