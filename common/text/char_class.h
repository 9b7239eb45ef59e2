// char_class.h: the 256-entry character-class table shared by every scanner
// of both builds, its class bits, and the lookups for narrow and wide text.
#pragma once

#include <array>
#include <cstdint>

namespace cl {

// Class bits. The low eight follow the C library's character-type masks;
// the upper ones are the library's own.
inline constexpr uint16_t cc_upper = 0x0001;
inline constexpr uint16_t cc_lower = 0x0002;
inline constexpr uint16_t cc_digit = 0x0004;
inline constexpr uint16_t cc_space = 0x0008;        // TAB, LF, VT, FF, CR and the blank
inline constexpr uint16_t cc_punct = 0x0010;
inline constexpr uint16_t cc_control = 0x0020;
inline constexpr uint16_t cc_blank = 0x0040;        // the blank only
inline constexpr uint16_t cc_hex = 0x0080;
inline constexpr uint16_t cc_nul = 0x0100;          // the terminator
inline constexpr uint16_t cc_underscore = 0x0200;
inline constexpr uint16_t cc_minus = 0x0400;
inline constexpr uint16_t cc_lead_byte = 0x0800;    // no entry carries it: our code pages are single-byte
inline constexpr uint16_t cc_dot = 0x1000;
inline constexpr uint16_t cc_tilde = 0x2000;
inline constexpr uint16_t cc_plus = 0x4000;
inline constexpr uint16_t cc_alpha = cc_upper | cc_lower;
inline constexpr uint16_t cc_alnum = cc_upper | cc_lower | cc_digit;

namespace detail {

constexpr uint16_t class_of(unsigned c)
{
    uint16_t m = 0;
    if (c >= 128) return 0;                         // no class above ASCII
    if (c >= 'A' && c <= 'Z') m |= cc_upper;
    if (c >= 'a' && c <= 'z') m |= cc_lower;
    if (c >= '0' && c <= '9') m |= cc_digit;
    if ((c >= 0x09 && c <= 0x0D) || c == ' ') m |= cc_space;
    if (c > 0x20 && c < 0x7F && !(m & (cc_upper | cc_lower | cc_digit))) m |= cc_punct;
    if (c < 0x20 || c == 0x7F) m |= cc_control;
    if (c == ' ') m |= cc_blank;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) m |= cc_hex;
    if (c == 0) m |= cc_nul;
    if (c == '_') m |= cc_underscore;
    if (c == '-') m |= cc_minus;
    if (c == '.') m |= cc_dot;
    if (c == '~') m |= cc_tilde;
    if (c == '+') m |= cc_plus;
    return m;
}

constexpr std::array<uint16_t, 256> make_class_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) t[c] = class_of(c);
    return t;
}

}  // namespace detail

// Indexed by a character's low byte; entries 128 to 255 are 0. Fixed in the
// image: the driver's and the programs' scanners read the same table.
inline constexpr std::array<uint16_t, 256> char_class_table = detail::make_class_table();

// The programs' name for the same table.
inline constexpr const std::array<uint16_t, 256>& ctype_table = char_class_table;

// Class of a narrow character: the byte as an unsigned index.
constexpr uint16_t char_class(char c)
{
    return char_class_table[static_cast<unsigned char>(c)];
}

// Class of a wide character: only characters below 128 have one.
constexpr uint16_t char_class(char16_t c)
{
    return c < 128 ? char_class_table[c] : 0;
}

template <class C>
constexpr bool has_class(C c, uint16_t mask)
{
    return (char_class(c) & mask) != 0;
}

// Always false: no entry of the table is a lead byte of a multi-byte character.
constexpr bool ctype_bit11(unsigned char c)
{
    return (char_class_table[c] & cc_lead_byte) != 0;
}

}  // namespace cl
