// number_scan.h: integers from text. Whole-text scanners never fail (no digits
// read as 0); cursor scanners read at a cursor and say whether they read anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cl {

// Whole-text scanners: leading blanks, one optional sign, then (only without a
// sign and with allow_prefix) a radix prefix 0n, 0o, 0x or 0y (lower case),
// then the digits of the radix. Values wrap at their width; the first
// character that is no digit ends the number.
int32_t str_to_int(const std::u16string& text, bool allow_prefix);
uint32_t str_to_uint(const std::u16string& text, bool allow_prefix);
int64_t str_to_int64(const std::u16string& text, bool allow_prefix);
int32_t wsv_to_int(std::u16string_view text, bool allow_prefix);
uint32_t wsv_to_uint(std::u16string_view text, bool allow_prefix);
int32_t sv_to_int(std::string_view text, bool allow_prefix);
int64_t astr_to_int64(const std::string& text, bool allow_prefix);
// As wsv_to_int with radix 16 when no prefix is given.
int32_t wsv_to_int_b(std::u16string_view text, bool allow_prefix);

// Cursor scanners over NUL-terminated text; a cursor is a pointer that the
// scanner advances over what it consumed.

// Optional '-', optional prefix 0x, 0n or 0y that replaces the radix, then
// digits of the radix (letters of either case from 10 up). True when the
// cursor moved (a lone '-' or prefix reads as 0); out is written only then.
bool parse_int_a(const char*& cursor, int64_t& out, uint32_t radix);
bool parse_int_w(const char16_t*& cursor, int64_t& out, uint32_t radix);
// The same, telling whether the digits' value passed 2^64 - 1 (out has then
// wrapped), for scanners whose numbers have a bound.
bool parse_int_w(const char16_t*& cursor, int64_t& out, uint32_t radix, bool& overflow);
// Hex digits, any number of them; out always written (0 without digits).
bool parse_hex_a(const char*& cursor, uint64_t& out);
bool parse_hex_w(const char16_t*& cursor, uint64_t& out);
// Decimal digits, no sign, 32 bits with wrap-around; out always written.
bool parse_decimal_w(const char16_t*& cursor, uint32_t& out);
bool parse_decimal_a(const char*& cursor, uint32_t& out);
// Advance over characters of the classes in mask (the terminator never
// matches); true when the cursor moved.
bool skip_class(const char16_t*& cursor, uint16_t mask);
// Advance up to a character of the classes in mask or the terminator; true
// when the cursor moved.
bool skip_until_class(const char16_t*& cursor, uint16_t mask);
// The literal, exactly; with a follow mask the next character must be of its
// classes or the end of the text. The cursor moves past the literal only on a match.
bool match_literal_w(const char16_t*& cursor, const char16_t* literal, uint16_t follow_mask);
bool match_literal_a(const char*& cursor, const char* literal, uint16_t follow_mask);

}  // namespace cl
