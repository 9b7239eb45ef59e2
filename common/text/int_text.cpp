// int_text.cpp: integer text. Digits are made from the lowest upwards into a
// scratch area and copied out; radix 10 takes two digits per division.
#include "common/text/int_text.h"

#include <cstring>

namespace cl {

namespace {

// The last index is 35, which is why radix_ok stops at 36.
constexpr char digit_chars[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// The pair for a value below 100 starts at twice that value, tens digit first: 42 is found at
// index 84.
constexpr char two_digits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Number of digits of v in radix 10.
unsigned decimal_length(uint64_t v)
{
    unsigned n = 1;
    for (;;) {
        if (v < 10) return n;
        if (v < 100) return n + 1;
        if (v < 1000) return n + 2;
        if (v < 10000) return n + 3;
        // Four digits are dropped per round. For 1234567 the first round leaves 123 and n = 5, and
        // the second returns 5 + 2 = 7.
        v /= 10000;
        n += 4;
    }
}

// Writes the digits of v ending just before end; returns where they start.
template <class C>
C* digits_backwards(uint64_t v, C* end, unsigned radix)
{
    C* p = end;
    if (radix == 10) {
        // Pairs are written only while more digits remain above them, so no leading zero appears:
        // 12345 writes "45", then "23", and the rest of 1 goes out as a single digit.
        while (v >= 100) {
            const unsigned i = unsigned(v % 100) * 2;
            v /= 100;
            *--p = C(two_digits[i + 1]);
            *--p = C(two_digits[i]);
        }
        if (v >= 10) {
            const unsigned i = unsigned(v) * 2;
            *--p = C(two_digits[i + 1]);
            *--p = C(two_digits[i]);
        } else {
            *--p = C('0' + v);
        }
        return p;
    }
    if ((radix & (radix - 1)) == 0) {                  // 2, 4, 8, 16, 32: shifts
        const unsigned shift = unsigned(__builtin_ctz(radix));
        // The body runs before the test, so 0 still produces one digit.
        do {
            *--p = C(digit_chars[v & (radix - 1)]);
            v >>= shift;
        } while (v);
        return p;
    }
    do {
        *--p = C(digit_chars[v % radix]);
        v /= radix;
    } while (v);
    return p;
}

// The functions taking an int radix cast it to unsigned first, so a negative one becomes huge and
// is refused here too. This check also keeps 0 and 1 away from the shift and division code.
bool radix_ok(unsigned radix)
{
    return radix >= 2 && radix <= 36;
}

template <class C>
std::size_t copy_out(const char* from, const char* to, C* out)
{
    const std::size_t n = std::size_t(to - from);
    for (std::size_t i = 0; i < n; ++i) out[i] = C(from[i]);
    return n;
}

// Decimal and power-of-two radixes know their length first and write in place.
template <class C>
std::size_t uint_chars(uint64_t v, C* out, unsigned radix)
{
    if (!radix_ok(radix)) return 0;
    if (radix == 10) {
        const unsigned n = decimal_length(v);
        digits_backwards(v, out + n, 10);
        return n;
    }
    if ((radix & (radix - 1)) == 0) {
        const unsigned shift = unsigned(__builtin_ctz(radix));
        // __builtin_clzll is undefined for 0, so 0 is counted as one bit, which gives one digit.
        const unsigned bits = v ? 64 - unsigned(__builtin_clzll(v)) : 1;
        // Rounds up to whole digits: 256 has 9 bits and in radix 8 needs (9 + 2) / 3 = 3, "400".
        // The count must be exact, because the digits are written backwards from out + n and have
        // to end at out.
        const unsigned n = (bits + shift - 1) / shift;
        digits_backwards(v, out + n, radix);
        return n;
    }
    // The smallest radix that gets here is 3, where a 64-bit value takes at most 41 digits.
    char scratch[64];
    char* end = scratch + sizeof scratch;
    return copy_out(digits_backwards(v, end, radix), end, out);
}

template <class C>
std::size_t int_chars(int64_t v, C* out)
{
    if (v >= 0) return uint_chars(uint64_t(v), out, 10);
    out[0] = C('-');
    // The negation is done unsigned, so the lowest int64_t, whose magnitude no int64_t can hold,
    // also comes out right.
    return 1 + uint_chars(0 - uint64_t(v), out + 1, 10);
}

template <class C>
std::size_t u128_chars(const u128& v, C* out, unsigned radix)
{
    if (!radix_ok(radix)) return 0;
    if (v.limb[1] == 0) return uint_chars(v.limb[0], out, radix);
    // Radix 2 needs the full 128 digits.
    char scratch[128];
    char* end = scratch + sizeof scratch;
    char* p = end;
    u128 rest = v;
    do {
        // The quotient replaces rest and the remainder is the next digit, lowest first, so the
        // scratch area fills from its end.
        const uint64_t d = u128_div_u32(&rest, rest, radix);
        *--p = digit_chars[d];
    } while (!rest.is_zero());
    return copy_out(p, end, out);
}

// The NUL-terminated form; an unusable radix leaves an empty text.
template <class C>
C* terminated(uint64_t v, C* buffer, unsigned radix, bool negative)
{
    if (!radix_ok(radix)) {
        buffer[0] = C(0);
        return buffer;
    }
    std::size_t n = 0;
    if (negative) {
        buffer[n++] = C('-');
        // A negative value arrives as its 64-bit two's complement pattern, and this turns it into
        // the magnitude.
        v = 0 - v;
    }
    n += uint_chars(v, buffer + n, radix);
    buffer[n] = C(0);
    return buffer;
}

std::u16string wide_text(uint64_t v, unsigned radix, bool negative)
{
    // The longest text asked for is a decimal uint64_t with 20 digits and the NUL, so
    // int_text_size must not fall below 21.
    char16_t buf[int_text_size];
    terminated(v, buf, radix, negative);
    return std::u16string(buf);
}

}  // namespace

std::size_t uint_to_chars(uint64_t v, char* out, unsigned radix) { return uint_chars(v, out, radix); }
std::size_t uint_to_chars(uint64_t v, char16_t* out, unsigned radix) { return uint_chars(v, out, radix); }
std::size_t int_to_chars(int64_t v, char* out) { return int_chars(v, out); }
std::size_t int_to_chars(int64_t v, char16_t* out) { return int_chars(v, out); }
std::size_t u128_to_chars(const u128& v, char* out, unsigned radix) { return u128_chars(v, out, radix); }
std::size_t u128_to_chars(const u128& v, char16_t* out, unsigned radix) { return u128_chars(v, out, radix); }

void i64toa_core(uint64_t v, char* buffer, unsigned radix, bool negative)
{
    terminated(v, buffer, radix, negative);
}

char* _i64toa(int64_t v, char* buffer, int radix)
{
    // The sign is shown in radix 10 only. In any other radix the bit pattern is printed, so -1 in
    // radix 16 is sixteen f's.
    return terminated(uint64_t(v), buffer, unsigned(radix), radix == 10 && v < 0);
}

char* _ui64toa(uint64_t v, char* buffer, int radix)
{
    return terminated(v, buffer, unsigned(radix), false);
}

char16_t* _i64tow(int64_t v, char16_t* buffer, int radix)
{
    return terminated(uint64_t(v), buffer, unsigned(radix), radix == 10 && v < 0);
}

char16_t* _ui64tow(uint64_t v, char16_t* buffer, int radix)
{
    return terminated(v, buffer, unsigned(radix), false);
}

char* itoa_radix(uint32_t v, char* buffer, int radix)
{
    // The value is widened without a sign, so a negative int passed in prints as its 32-bit
    // pattern even in radix 10: -1 gives 4294967295.
    return terminated(v, buffer, unsigned(radix), false);
}

char16_t* itow_radix(uint32_t v, char16_t* buffer, int radix)
{
    return terminated(v, buffer, unsigned(radix), false);
}

std::u16string to_wstring_int(int32_t v)
{
    // The sign has to be extended to 64 bits because terminated negates over 64 bits; -5 widened
    // with zeros would not come back as 5.
    return wide_text(uint64_t(int64_t(v)), 10, v < 0);
}

std::u16string to_wstring_uint(uint32_t v) { return wide_text(v, 10, false); }
std::u16string uint_to_wstring(uint32_t v) { return wide_text(v, 10, false); }
std::u16string uint64_to_wstring(uint64_t v) { return wide_text(v, 10, false); }
std::u16string to_base36_w(uint64_t v) { return wide_text(v, 36, false); }

std::string byte_to_hex(uint8_t b)
{
    return std::string{digit_chars[b >> 4], digit_chars[b & 15]};
}

uint64_t pow10_u64(uint32_t n)
{
    uint64_t r = 1;
    // 10 to the 19th is the largest power of ten a uint64_t holds, so a larger n gives that value
    // instead of wrapping round.
    for (uint32_t i = 0; i < n && i < 19; ++i) r *= 10;
    return r;
}

}  // namespace cl
