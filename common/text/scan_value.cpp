// scan_value.cpp: the format-driven number scanner shared by the 32-bit and
// the 64-bit form.
#include "common/text/scan_value.h"

#include "common/text/char_class.h"

namespace cl {

namespace {

// Reads one number from wide text by the rules that a printf-like format sets. read_format turns
// what follows the '%' into a scan_form; scan then takes blanks, sign, prefix, digits with their
// separators and unit suffix in that order, using digit_value and unit_power on single characters.
// scan is a template over the width, and the public functions are thin forms of it, two of which
// discard the overflow report.
struct scan_form {
    bool word_end = false;      // ' '
    bool prefixes = false;      // '#'
    bool separators = false;    // '\''
    bool units_1000 = false;    // 'k'
    bool units_1024 = false;    // 'K'
    unsigned radix = 10;
    bool is_signed = false;
};

// Stops at the first closing letter. A null format or one without '%' leaves the defaults: radix
// 10 and the caller's is_signed, which '?' keeps and 'd' or 'u' replaces.
scan_form read_format(const char* format, bool is_signed)
{
    scan_form s;
    s.is_signed = is_signed;
    if (!format) return s;
    while (*format && *format != '%') ++format;
    if (!*format) return s;
    for (++format; *format; ++format) {
        switch (*format) {
        case ' ': s.word_end = true; break;
        case '#': s.prefixes = true; break;
        case '\'': s.separators = true; break;
        case 'k': s.units_1000 = true; break;
        case 'K': s.units_1024 = true; break;
        case '?': return s;
        case 'd': s.is_signed = true; return s;
        case 'u': s.is_signed = false; return s;
        case 'x':
        case 'X': s.radix = 16; return s;
        default: break;                                   // width, precision and the like
        }
    }
    return s;
}

int digit_value(char16_t c, unsigned radix)
{
    if (c >= u'0' && c <= u'9') return int(c - u'0');
    if (radix == 16 && c >= u'A' && c <= u'F') return int(c - u'A' + 10);
    if (radix == 16 && c >= u'a' && c <= u'f') return int(c - u'a' + 10);
    return -1;
}

// Power of the unit letter (K M G T P in either case), or 0 for none.
unsigned unit_power(char16_t c)
{
    switch (c) {
    case u'k': case u'K': return 1;
    case u'm': case u'M': return 2;
    case u'g': case u'G': return 3;
    case u't': case u'T': return 4;
    case u'p': case u'P': return 5;
    default: return 0;
    }
}

template <class U>
const char16_t* scan(const char16_t* text, const char* format, U& out, bool is_signed, bool& overflow)
{
    overflow = false;
    if (!text) return text;
    const scan_form s = read_format(format, is_signed);
    unsigned radix = s.radix;
    const char16_t* p = text;
    while (has_class(*p, cc_space)) ++p;
    bool negative = false;
    // A sign belongs to decimal formats. Under 'x', or with '-' in an unsigned format, the sign
    // fails the digit test below and nothing is read.
    if (radix == 10) {
        if (*p == u'+') ++p;
        else if (*p == u'-' && s.is_signed) negative = true, ++p;
    }
    if (s.prefixes && p[0] == u'0') {
        if (p[1] == u'n' || p[1] == u'N') radix = 10, p += 2;
        else if (p[1] == u'x' || p[1] == u'X') radix = 16, p += 2;
    }
    // This test comes after the prefix, so "0x" without a hex digit behind it reads nothing at
    // all, not the 0 in front of the x.
    if (digit_value(*p, radix) < 0) return text;
    U v = 0;
    bool wrapped = false;
    for (;; ++p) {
        if (s.separators && *p == u',') continue;         // after the first digit, wherever it stands
        const int d = digit_value(*p, radix);
        if (d < 0) break;
        wrapped |= __builtin_mul_overflow(v, U(radix), &v);
        wrapped |= __builtin_add_overflow(v, U(d), &v);
    }
    // If the format holds both 'k' and 'K', 1024 is used. With 'K', "4K" takes one step, 4 * 1024
    // = 4096; with 'k', "2M" takes two, 2 * 1000 * 1000 = 2000000.
    if (s.units_1000 || s.units_1024) {
        const unsigned power = unit_power(*p);
        // With the ' ' flag, "5Kb" gives 5 and the returned position is at the K, because a letter
        // follows it.
        if (power && !(s.word_end && has_class(p[1], cc_alnum))) {
            const U base = s.units_1024 ? 1024 : 1000;
            for (unsigned i = 0; i < power; ++i) wrapped |= __builtin_mul_overflow(v, base, &v);
            ++p;
        }
    }
    // The magnitude's bound: 2^(w-1) below zero, 2^(w-1) - 1 for a signed
    // decimal number above it; hexadecimal digits may fill the width.
    const U half = U(U(1) << (sizeof(U) * 8 - 1));
    // The radix is the one after any prefix: under "%#d" in 32 bits, "0xFFFFFFFF" fits as a bit
    // pattern, while "4294967295" is reported as overflow. A negative magnitude may equal half,
    // since -2^31 exists in 32 bits.
    if (negative) wrapped |= v > half;
    else if (s.is_signed && radix == 10) wrapped |= v >= half;
    overflow = wrapped;
    out = negative ? U(0 - v) : v;
    return p;
}

}  // namespace

const char16_t* scan_value(const char16_t* text, const char* format, uint32_t& out, bool is_signed)
{
    bool overflow;
    return scan(text, format, out, is_signed, overflow);
}

const char16_t* scan_value64(const char16_t* text, const char* format, uint64_t& out, bool is_signed)
{
    bool overflow;
    return scan(text, format, out, is_signed, overflow);
}

const char16_t* scan_value(const char16_t* text, const char* format, uint32_t& out, bool is_signed, bool& overflow)
{
    return scan(text, format, out, is_signed, overflow);
}

const char16_t* scan_value64(const char16_t* text, const char* format, uint64_t& out, bool is_signed,
                             bool& overflow)
{
    return scan(text, format, out, is_signed, overflow);
}

}  // namespace cl
