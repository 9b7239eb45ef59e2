// number_scan.cpp: the whole-text and cursor number scanners, one template per
// grammar instantiated for narrow and wide text and for each width.
#include "common/text/number_scan.h"

#include "common/text/char_class.h"

namespace cl {

namespace {

// Value of c as a digit of base 10 or 16 for the whole-text grammar, or -1.
int whole_text_digit(char32_t c, unsigned base)
{
    // The comparison with base also serves the 0o and 0y prefixes: in base 8 the characters '8'
    // and '9' give -1, in base 2 so does everything from '2' up.
    if (c >= '0' && c <= '9') return int(c - '0') < int(base) ? int(c - '0') : -1;
    if (base == 16) {
        if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
        if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    }
    return -1;
}

// Maps the letter after a leading 0 to its radix. The result 0 means no prefix, which lets
// scan_whole test it directly.
unsigned prefix_base(char32_t c)
{
    switch (c) {
    case 'n': return 10;
    case 'o': return 8;
    case 'x': return 16;
    case 'y': return 2;
    default: return 0;
    }
}

// U is unsigned so that too large a number wraps by rule instead of being undefined; the signed
// callers cast afterwards. With uint32_t, "4294967297" reads as 1.
template <class U, class C>
U scan_whole(std::basic_string_view<C> text, bool allow_prefix, unsigned base)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && has_class(text[i], cc_space)) ++i;
    bool negative = false, sign = false;
    if (i < n && (text[i] == C('-') || text[i] == C('+'))) {
        negative = text[i] == C('-');
        sign = true;
        ++i;
    }
    // The test i + 1 < n keeps the look at the second character inside the view. After a sign no
    // prefix is taken, so "-0x10" stops at the x and reads as 0.
    if (!sign && allow_prefix && i + 1 < n && text[i] == C('0')) {
        if (unsigned b = prefix_base(char32_t(text[i + 1]))) {
            base = b;
            i += 2;
        }
    }
    U value = 0;
    for (; i < n; ++i) {
        const int d = whole_text_digit(char32_t(text[i]), base);
        if (d < 0) break;                                  // a NUL inside a view stops it too
        value = U(value * base + U(d));
    }
    // Negation is modulo the width: "-1" becomes 0xFFFFFFFF in uint32_t, which str_to_int turns
    // into -1 and str_to_uint returns as it is.
    return negative ? U(0 - value) : value;
}

// Reads through the copy p and stores to cursor and out at the very end, so a failed call leaves
// both untouched.
template <class C>
bool parse_int(const C*& cursor, int64_t& out, uint32_t radix, bool& overflow)
{
    overflow = false;
    if (!cursor) return false;
    const C* p = cursor;
    bool negative = false;
    if (*p == C('-')) {
        negative = true;
        ++p;
    }
    // Looking at p[1] is allowed because p[0] is '0' and therefore not the terminator. The prefix
    // wins over the caller's radix: "0n12" read with radix 16 gives 12.
    if (p[0] == C('0')) {
        const C x = p[1];
        if (x == C('x')) radix = 16, p += 2;
        else if (x == C('n')) radix = 10, p += 2;
        else if (x == C('y')) radix = 2, p += 2;
    }
    uint64_t value = 0;
    for (;; ++p) {
        const uint32_t c = uint32_t(*p);
        uint32_t d;
        // Each sum is the first character code past the digits of the radix. For radix 16, a
        // letter must be below 71 ('G') or below 103 ('g').
        if (c >= '0' && c <= '9' && c < radix + 48) d = c - 48;
        else if (radix > 10 && c >= 'A' && c <= 'Z' && c < radix + 55) d = c - 55;
        else if (radix > 10 && c >= 'a' && c <= 'z' && c < radix + 87) d = c - 87;
        else break;
        // The builtins store the wrapped result and return whether it overflowed; |= keeps an
        // early overflow on record when later steps fit.
        overflow |= __builtin_mul_overflow(value, uint64_t(radix), &value);
        overflow |= __builtin_add_overflow(value, uint64_t(d), &value);
    }
    if (p == cursor) return false;
    // Overflow speaks of 64 unsigned bits, not of int64_t: "9223372036854775808" is 2^63, sets no
    // overflow and comes out as -2^63. A caller with a bound has to allow for that.
    out = int64_t(negative ? 0 - value : value);
    cursor = p;
    return true;
}

template <class C>
bool parse_hex(const C*& cursor, uint64_t& out)
{
    out = 0;
    if (!cursor) return false;
    const C* p = cursor;
    for (; has_class(*p, cc_hex); ++p) {
        const uint16_t k = char_class(*p);
        const unsigned c = unsigned(*p);
        // 'A' - 55 and 'a' - 87 are both 10. Once sixteen digits are held, each further one pushes
        // the top digit out, so a longer run keeps its last sixteen.
        out = out * 16 + (k & cc_upper ? c - 55 : k & cc_lower ? c - 87 : c - 48);
    }
    const bool read = p != cursor;
    cursor = p;
    return read;
}

template <class C>
bool parse_decimal(const C*& cursor, uint32_t& out)
{
    out = 0;
    if (!cursor) return false;
    const C* p = cursor;
    // The result tells whether digits were there, not whether they fit: "4294967296" wraps to 0
    // and still gives true.
    for (; has_class(*p, cc_digit); ++p) out = out * 10 + uint32_t(*p - C('0'));
    const bool read = p != cursor;
    cursor = p;
    return read;
}

// Compares through a copy, so a mismatch in the middle leaves the cursor at the start of the
// literal. An empty literal matches without moving it, provided the follow mask is met.
template <class C>
bool match_literal(const C*& cursor, const C* literal, uint16_t follow_mask)
{
    if (!cursor || !literal) return false;
    const C* p = cursor;
    for (; *literal; ++literal, ++p)
        if (*p != *literal) return false;             // the text's NUL differs from any literal character
    // The end of the text always satisfies a follow mask.
    if (follow_mask && !has_class(*p, uint16_t(follow_mask | cc_nul))) return false;
    cursor = p;
    return true;
}

}  // namespace

int32_t str_to_int(const std::u16string& text, bool allow_prefix)
{
    return int32_t(scan_whole<uint32_t>(std::u16string_view(text), allow_prefix, 10));
}

uint32_t str_to_uint(const std::u16string& text, bool allow_prefix)
{
    return scan_whole<uint32_t>(std::u16string_view(text), allow_prefix, 10);
}

int64_t str_to_int64(const std::u16string& text, bool allow_prefix)
{
    return int64_t(scan_whole<uint64_t>(std::u16string_view(text), allow_prefix, 10));
}

int32_t wsv_to_int(std::u16string_view text, bool allow_prefix)
{
    return int32_t(scan_whole<uint32_t>(text, allow_prefix, 10));
}

uint32_t wsv_to_uint(std::u16string_view text, bool allow_prefix)
{
    return scan_whole<uint32_t>(text, allow_prefix, 10);
}

int32_t sv_to_int(std::string_view text, bool allow_prefix)
{
    return int32_t(scan_whole<uint32_t>(text, allow_prefix, 10));
}

int64_t astr_to_int64(const std::string& text, bool allow_prefix)
{
    return int64_t(scan_whole<uint64_t>(std::string_view(text), allow_prefix, 10));
}

// Radix 16 is just the starting value: "12" reads as 18, but with allow_prefix "0n12" reads as 12.
int32_t wsv_to_int_b(std::u16string_view text, bool allow_prefix)
{
    return int32_t(scan_whole<uint32_t>(text, allow_prefix, 16));
}

bool parse_int_a(const char*& cursor, int64_t& out, uint32_t radix)
{
    bool overflow;
    return parse_int(cursor, out, radix, overflow);
}

bool parse_int_w(const char16_t*& cursor, int64_t& out, uint32_t radix)
{
    bool overflow;
    return parse_int(cursor, out, radix, overflow);
}

bool parse_int_w(const char16_t*& cursor, int64_t& out, uint32_t radix, bool& overflow)
{
    return parse_int(cursor, out, radix, overflow);
}
bool parse_hex_a(const char*& cursor, uint64_t& out) { return parse_hex(cursor, out); }
bool parse_hex_w(const char16_t*& cursor, uint64_t& out) { return parse_hex(cursor, out); }

bool parse_decimal_w(const char16_t*& cursor, uint32_t& out) { return parse_decimal(cursor, out); }
bool parse_decimal_a(const char*& cursor, uint32_t& out) { return parse_decimal(cursor, out); }

bool skip_class(const char16_t*& cursor, uint16_t mask)
{
    if (!cursor) return false;
    // The terminator also carries the control class: stop at it explicitly, so
    // that no mask can run the cursor off the end of the text.
    const char16_t* p = cursor;
    while (*p && has_class(*p, mask)) ++p;
    const bool moved = p != cursor;
    cursor = p;
    return moved;
}

// False means that the cursor already stood on a character of the mask or on the terminator; look
// at *cursor to tell which.
bool skip_until_class(const char16_t*& cursor, uint16_t mask)
{
    if (!cursor) return false;
    const char16_t* p = cursor;
    while (*p && !has_class(*p, mask)) ++p;
    const bool moved = p != cursor;
    cursor = p;
    return moved;
}

bool match_literal_w(const char16_t*& cursor, const char16_t* literal, uint16_t follow_mask)
{
    return match_literal(cursor, literal, follow_mask);
}

bool match_literal_a(const char*& cursor, const char* literal, uint16_t follow_mask)
{
    return match_literal(cursor, literal, follow_mask);
}

}  // namespace cl
