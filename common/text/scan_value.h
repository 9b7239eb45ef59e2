// scan_value.h: one number read back under the control of the format that
// printed it ("%#k?", "%#K?", "%'u", "%x"...), so that a value reads back the
// way it prints, unit suffix included.
#pragma once

#include <cstdint>

namespace cl {

// Format flags after '%': ' ' (a suffix counts only at the end of a word), '#'
// (0n and 0x prefixes), '\'' (',' separators), 'k' (K M G T P as powers of
// 1000), 'K' (as powers of 1024). The closing letter: '?' (radix 10, signed as
// is_signed says), 'd' (signed), 'u' (unsigned), 'x' or 'X' (radix 16).
// Returns the position after the number, or text itself when no number stands
// there (out is then unchanged). Values wrap at their width.
const char16_t* scan_value(const char16_t* text, const char* format, uint32_t& out, bool is_signed);
const char16_t* scan_value64(const char16_t* text, const char* format, uint64_t& out, bool is_signed);

// The same, also telling whether the number read does not fit its width
// (out has then wrapped; the caller refuses it): the digits or the unit
// suffix pass 2^32 - 1 (2^64 - 1); a negative number is below -2^31 (-2^63);
// a signed decimal number is above 2^31 - 1 (2^63 - 1). Hexadecimal digits
// are a bit pattern of the full width. False when nothing was read.
const char16_t* scan_value(const char16_t* text, const char* format, uint32_t& out, bool is_signed,
                           bool& overflow);
const char16_t* scan_value64(const char16_t* text, const char* format, uint64_t& out, bool is_signed,
                             bool& overflow);

}  // namespace cl
