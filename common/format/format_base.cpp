// format_base.cpp: the format engine's parsing of the format text, its
// conversions of integers, strings and doubles, and the layout of a field.
#include "common/format/format_base.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/address/address_text.h"
#include "common/strutil/bounded.h"
#include "common/text/convert.h"
#include "common/text/int_text.h"

namespace cl {

namespace {

// Work area of one field: the longest is a fixed-point text, a precision of
// at most 127 zero-extended, with its point, sign and a number's digits.
constexpr size_t field_area = 200;

// Addresses below the first page are null pointers to the engine.
constexpr uintptr_t null_page = 4096;

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char unit_letters_dec[] = " kMGTP";
constexpr char unit_letters_bin[] = " KMGTP";

template <typename T>
constexpr bool is_digit(T c)
{
    return c >= T('0') && c <= T('9');
}

// Digits accumulate up to 127: width, precision and significant digits are
// signed 8-bit fields, and larger values are not representable.
template <typename T>
int8_t read_number(const T*& p)
{
    int v = 0;
    while (is_digit(*p)) {
        v = std::min(127, v * 10 + int(*p - T('0')));
        ++p;
    }
    return int8_t(v);
}

// Characters of the other width, converted as text (the ANSI code page).
std::u16string convert_text(const char* p, size_t n) { return to_wide_n(0, p, n); }
std::string convert_text(const char16_t* p, size_t n) { return to_multibyte_n(0, p, n); }

template <typename T>
T* write_digits(T* out, uint64_t v, unsigned radix, bool upper)
{
    char digits[int_text_size];
    size_t n = uint_to_chars(v, digits, radix);
    for (size_t i = 0; i < n; ++i) {
        char c = digits[i];
        if (upper && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        *out++ = T(c);
    }
    return out;
}

double pow10d(int n)
{
    double r = 1;
    for (; n > 0; --n)
        r *= 10;
    for (; n < 0; ++n)
        r /= 10;
    return r;
}

}  // namespace

template <typename T>
void format_base<T>::reset_spec()
{
    width = 0;
    precision = -1;
    digits = -1;
    flags = 0;
    state = 0;
    fill = T(' ');
    sign = T(0);
    prefix_end = prefix;
}

// The rest of a previous text is written first, as at the end: its literal
// text is not lost when a caller moves on with arguments missing.
template <typename T>
format_base<T>& format_base<T>::set_format(const T* text)
{
    flush_text();
    cursor = text;
    copy_text();
    return *this;
}

// Literal text up to the next placeholder, "%%" giving one "%"; then the
// placeholder's flags, width and precision, leaving the cursor on its letter.
template <typename T>
void format_base<T>::copy_text()
{
    if (!cursor)
        return;
    const T* p = cursor;
    const T* run = p;
    for (;;) {
        T c = *p;
        if (c == T(0))
            break;
        if (c != T('%')) {
            ++p;
            continue;
        }
        if (p[1] == T('%')) {
            put_text(run, size_t(p + 1 - run));
            p += 2;
            run = p;
            continue;
        }
        if (p > run)
            put_text(run, size_t(p - run));
        cursor = p + 1;
        parse_spec();
        return;
    }
    if (p > run)
        put_text(run, size_t(p - run));
    cursor = p;
}

template <typename T>
void format_base<T>::parse_spec()
{
    const T* p = cursor;
    for (;; ++p) {
        T c = *p;
        if (c == T(' '))
            flags |= flag_space;
        else if (c == T('#'))
            flags |= flag_alt;
        else if (c == T('\''))
            flags |= flag_group;
        else if (c == T('+'))
            flags |= flag_plus;
        else if (c == T(','))
            flags |= flag_fixed;
        else if (c == T('-'))
            flags |= flag_left;
        else if (c == T('0'))
            fill = T('0');
        else
            break;
    }
    if (*p == T('*')) {
        flags |= flag_width_arg;
        ++p;
    } else if (is_digit(*p)) {
        width = read_number(p);
    }
    if (*p == T('.')) {
        ++p;
        fill = T(' ');
        if (*p == T('*')) {
            flags |= flag_prec_arg;
            ++p;
        } else {
            precision = read_number(p);
        }
    }
    if (*p == T('~')) {
        ++p;
        if (*p == T('*')) {
            state |= state_digits_arg;
            ++p;
        } else {
            digits = read_number(p);
        }
    }
    if (*p == T('L') || *p == T('h') || *p == T('l')) {
        ++p;
        if (*p == T('l'))
            ++p;
    } else if (p[0] == T('I') && p[1] == T('6') && p[2] == T('4')) {
        p += 3;
    }
    // Unit letters: "%k?" prints a count in the largest unit of 1000 that
    // divides it exactly, "%K?" in units of 1024, so that the number scanner
    // reads the text back to the same value.
    if ((*p == T('k') || *p == T('K')) &&
        (p[1] == T('?') || p[1] == T('d') || p[1] == T('i') || p[1] == T('u'))) {
        state |= *p == T('k') ? state_units_dec : state_units_bin;
        ++p;
    }
    cursor = p;
    prefix_end = prefix;
}

// A pending "*", ".*" or "~*" takes the argument; true when one did.
template <typename T>
bool format_base<T>::serve_request(int64_t v)
{
    auto low = int8_t(uint8_t(uint64_t(v) & 0xFF));
    if (flags & flag_width_arg) {
        flags &= uint8_t(~flag_width_arg);
        if (low < 0) {
            flags |= flag_left;
            low = int8_t(std::min(127, -int(low)));
        }
        width = low;
        return true;
    }
    if (flags & flag_prec_arg) {
        flags &= uint8_t(~flag_prec_arg);
        precision = low < 0 ? int8_t(-1) : low;
        return true;
    }
    if (state & state_digits_arg) {
        state &= uint8_t(~state_digits_arg);
        digits = low < 0 ? int8_t(-1) : low;
        return true;
    }
    return false;
}

template <typename T>
format_base<T>& format_base<T>::add_int(int32_t v, uint32_t uv, char default_letter)
{
    if (!serve_request(v))
        put_integer(v, uv, default_letter, 32);
    return *this;
}

template <typename T>
format_base<T>& format_base<T>::add_int64(int64_t v, uint64_t uv, char default_letter)
{
    if (!serve_request(v))
        put_integer(v, uv, default_letter, 64);
    return *this;
}

template <typename T>
format_base<T>& format_base<T>::add_ptr(const void* p)
{
    auto bits = uint64_t(uintptr_t(p));
    flags |= flag_alt;
    return add_int64(int64_t(bits), bits, 'p');
}

template <typename T>
void format_base<T>::put_integer(int64_t v, uint64_t uv, char default_letter, int bits)
{
    T l = letter();
    char conv = (l == T('?') || l == T('i')) ? default_letter
              : uint32_t(std::make_unsigned_t<T>(l)) < 128 ? char(l) : 'd';
    T text[field_area];
    T* end = text;
    auto kind = field_kind::number;
    unsigned radix = 0;
    bool upper = false;
    T suffix = T(0);

    switch (conv) {
    case 'p':
        flags |= flag_alt;
        [[fallthrough]];
    case 'x':
        radix = 16;
        break;
    case 'X':
        radix = 16;
        upper = true;
        break;
    case 'o':
        radix = 8;
        break;
    case 'z':
        radix = 36;
        break;
    case 'Z':
        radix = 36;
        upper = true;
        break;
    case 'm': {
        // Base 64, six bits a digit, most significant first.
        T tmp[12];
        int n = 0;
        uint64_t x = uv;
        do {
            tmp[n++] = T(base64_digits[x & 63]);
            x >>= 6;
        } while (x);
        while (n)
            *end++ = tmp[--n];
        break;
    }
    case 'c': {
        uint32_t c = sizeof(T) == 1 ? uint32_t(uv & 0xFF) : uint32_t(uv & 0xFFFF);
        if (c)
            *end++ = T(c);
        kind = field_kind::text;
        break;
    }
    default: {
        // 'u' prints the unsigned value, every other letter the signed one.
        kind = field_kind::decimal;
        bool negative = conv != 'u' && v < 0;
        uint64_t mag = conv == 'u' ? uv : negative ? 0 - uint64_t(v) : uint64_t(v);

        // "," with "~": drop decimal places, never integer digits, until at
        // most `digits` significant digits remain; rounds half away from 0.
        if ((flags & flag_fixed) && digits > 0 && digits <= 19) {
            uint64_t limit = pow10_u64(uint32_t(digits));
            uint64_t divisor = 1;
            int i = 0;
            while (i < precision && mag / divisor >= limit) {
                divisor *= 10;
                ++i;
            }
            if (i) {
                precision = int8_t(precision - i);
                uint64_t q = mag / divisor;
                mag = q + (mag % divisor >= divisor / 2 ? 1 : 0);
            }
        } else if ((state & (state_units_dec | state_units_bin)) && !(flags & flag_fixed) && mag) {
            bool dec = state & state_units_dec;
            uint64_t step = dec ? 1000 : 1024;
            int e = 0;
            while (e < 5 && mag % step == 0) {
                mag /= step;
                ++e;
            }
            if (e)
                suffix = T((dec ? unit_letters_dec : unit_letters_bin)[e]);
        }
        if (negative)
            *end++ = T('-');
        end = write_digits(end, mag, 10, false);
        break;
    }
    }

    if (radix) {
        uint64_t x = bits == 32 ? uint64_t(uint32_t(uv)) : uv;
        end = write_digits(end, x, radix, upper);
        bool zero = end - text == 1 && text[0] == T('0');
        if ((flags & flag_alt) && !zero && radix != 36) {
            *prefix_end++ = T('0');
            if (radix == 16)
                *prefix_end++ = T('x');
        }
    }
    put_field(text, size_t(end - text), kind, suffix);
}

// Lays out one converted argument: precision, sign, prefix, fixed point,
// grouping, minimum digits and the width; then the literal text after it.
template <typename T>
void format_base<T>::put_field(const T* text, size_t length, field_kind kind, T suffix)
{
    bool numeric = kind != field_kind::text;
    bool left = flags & flag_left;
    T work[field_area];

    if (!numeric && precision >= 0 && size_t(precision) < length)
        length = size_t(precision);

    sign = T(0);
    if (numeric && length) {
        if (text[0] == T('-')) {
            sign = T('-');
            ++text;
            --length;
        } else if (flags & flag_plus) {
            sign = T('+');
        } else if (flags & flag_space) {
            sign = T(' ');
        }
    }

    // Trailing fraction zeros go first, each lowering the precision, then a
    // point left bare.
    auto trim_fraction = [&](T* buf, size_t& n) {
        while (precision > 0 && n && buf[n - 1] == T('0')) {
            --n;
            --precision;
        }
        if (n && buf[n - 1] == T('.'))
            --n;
    };

    if (flags & flag_fixed) {
        if (numeric && precision > 0) {
            // Zero-extend to precision + 1 digits, then the point before the
            // last `precision` of them. The area holds 127 decimals.
            size_t want = size_t(precision) + 1;
            size_t zeros = want > length ? want - length : 0;
            size_t n = std::min(length, field_area - zeros - 2);
            std::fill_n(work, zeros, T('0'));
            std::copy_n(text, n, work + zeros);
            n += zeros;
            size_t point = n - size_t(precision);
            std::copy_backward(work + point, work + n, work + n + 1);
            work[point] = T('.');
            ++n;
            if (flags & flag_alt)
                trim_fraction(work, n);
            text = work;
            length = n;
        }
    } else if ((state & state_double) && (flags & flag_alt) && precision != 0) {
        size_t n = std::min(length, field_area);
        std::copy_n(text, n, work);
        trim_fraction(work, n);
        text = work;
        length = n;
    } else if ((flags & flag_group) && numeric && !(state & state_double)) {
        size_t group = kind == field_kind::decimal ? 3 : 4;
        T separator = kind == field_kind::decimal ? T(',') : T(':');
        if (length > group && length < field_area / 2) {
            size_t n = 0;
            for (size_t i = 0; i < length; ++i) {
                if (i && (length - i) % group == 0)
                    work[n++] = separator;
                work[n++] = text[i];
            }
            text = work;
            length = n;
        }
    }

    size_t zeros = 0;
    if (numeric && precision > 0 && size_t(precision) > length)
        zeros = size_t(precision) - length;
    size_t prefix_length = size_t(prefix_end - prefix);
    size_t total = (sign ? 1 : 0) + prefix_length + zeros + length + (suffix ? 1 : 0);
    size_t field_width = width > 0 ? size_t(width) : 0;
    if (numeric && fill == T('0') && !left && total < field_width) {
        zeros += field_width - total;
        total = field_width;
    }

    if (total < field_width && !left)
        put_chars(fill, uint32_t(field_width - total));
    if (sign)
        put_chars(sign, 1);
    if (prefix_length)
        put_text(prefix, prefix_length);
    if (zeros)
        put_chars(T('0'), uint32_t(zeros));
    if (length)
        put_text(text, length);
    if (suffix)
        put_chars(suffix, 1);
    if (total < field_width && left)
        put_chars(T(' '), uint32_t(field_width - total));

    if (cursor && *cursor)
        ++cursor;
    reset_spec();
    copy_text();
}

template <typename T>
template <typename C>
void format_base<T>::put_string(const C* p, ptrdiff_t length, bool null_text)
{
    flags &= uint8_t(~(flag_width_arg | flag_prec_arg));
    state &= uint8_t(~state_digits_arg);

    T l = letter();
    if (l == T('x') || l == T('X') || l == T('p')) {
        auto bits = uint64_t(uintptr_t(p));
        flags |= flag_alt;
        put_integer(int64_t(bits), bits, 'p', 64);
        return;
    }
    if (uintptr_t(p) < null_page) {
        static constexpr T null_text_chars[] = {'(', 'n', 'u', 'l', 'l', ')'};
        put_field(null_text_chars, null_text ? 6 : 0, field_kind::text);
        return;
    }
    size_t n;
    if (length >= 0)
        n = size_t(length);
    else if (precision >= 0)
        n = bounded_nlen(p, size_t(precision));
    else
        n = std::char_traits<C>::length(p);

    if constexpr (std::is_same_v<C, T>) {
        put_field(p, n, field_kind::text);
    } else {
        auto converted = convert_text(p, n);
        put_field(converted.data(), converted.size(), field_kind::text);
    }
}

template <typename T>
format_base<T>& format_base<T>::add_str(const char* p, ptrdiff_t length, bool null_text)
{
    put_string(p, length, null_text);
    return *this;
}

template <typename T>
format_base<T>& format_base<T>::add_wstr(const char16_t* p, ptrdiff_t length, bool null_text)
{
    put_string(p, length, null_text);
    return *this;
}

template <typename T>
format_base<T>& format_base<T>::add_double(double v)
{
    static constexpr T overflow_text[] = {'#', 'O', 'V', 'E', 'R', 'F', 'L', 'O', 'W', '#'};
    static constexpr T nan_text[] = {'#', 'N', 'A', 'N', '#'};
    constexpr double two_to_64 = 18446744073709551616.0;

    if (std::isnan(v)) {
        put_field(nan_text, 5, field_kind::text);
        return *this;
    }
    if (std::fabs(v) >= two_to_64) {
        put_field(overflow_text, 10, field_kind::text);
        return *this;
    }
    double x = v == 0 ? 0.0 : v;   // no negative zero
    // The fraction travels in a 64-bit integer: at most 18 decimals.
    int p = precision < 0 ? 6 : std::min<int>(precision, 18);
    if (digits > 0) {
        int i = 0;
        double limit = pow10d(digits - p);
        while (i < p && std::fabs(x) / pow10d(i) >= limit)
            ++i;
        p -= i;
    }
    double scale = pow10d(p);
    double y = x * scale;
    x = (y >= 0 ? std::floor(y + 0.5) : std::ceil(y - 0.5)) / scale;
    bool negative = x < 0;
    double mag = std::fabs(x);
    if (mag >= two_to_64) {
        put_field(overflow_text, 10, field_kind::text);
        return *this;
    }
    auto whole = uint64_t(mag);
    uint64_t fraction = 0;
    if (p > 0) {
        // (f + 1) * 10^p keeps the fraction's leading zeros behind a "1".
        double f = (mag - double(whole) + 1) * scale;
        fraction = uint64_t(std::floor(f + 0.5));
        auto one = pow10_u64(uint32_t(p));
        if (fraction >= 2 * one) {
            ++whole;
            fraction = one;
        } else if (fraction < one) {
            fraction = one;
        }
    }

    T text[64];
    T* end = text;
    if (negative)
        *end++ = T('-');
    end = write_digits(end, whole, 10, false);
    if (p > 0) {
        T* point = end;
        end = write_digits(end, fraction, 10, false);
        *point = T('.');
    }
    precision = int8_t(p);
    state |= state_double;
    put_field(text, size_t(end - text), field_kind::decimal);
    return *this;
}

// The printers of the address types ignore the conversion letter: the text
// is always the address, laid out as a text field.
template <typename T>
template <typename Write>
format_base<T>& format_base<T>::put_address(Write write)
{
    // As large as a field's work area, though an address takes at most
    // address_text_max: the optimiser cannot see that the layout copies no
    // more than the text's length out of it.
    T buf[std::max(address_text_max, field_area)];
    T* end = write(buf, bool(flags & flag_alt), fill == T('0'));
    put_field(buf, size_t(end - buf), field_kind::text);
    return *this;
}

template <typename T>
format_base<T>& format_base<T>::add_ipv4(ip_adr a)
{
    return put_address([&](T* out, bool, bool) { return ipv4_format(out, a); });
}

template <typename T>
format_base<T>& format_base<T>::add_ipv6(const ipv6_adr& a)
{
    return put_address([&](T* out, bool alt, bool full) { return ipv6_format(out, a, alt, full); });
}

template <typename T>
format_base<T>& format_base<T>::add_dual_ip(const dual_ip_adr& a)
{
    return put_address([&](T* out, bool alt, bool full) { return dual_ip_format(out, a, alt, full); });
}

template <typename T>
format_base<T>& format_base<T>::add_mac(const eth_adr& a)
{
    return put_address([&](T* out, bool alt, bool) { return mac_format(out, a, alt); });
}

template <typename T>
format_base<T>& format_base<T>::add_guid(const guid& g)
{
    return put_address([&](T* out, bool, bool) { return guid_format(out, g); });
}

template <typename T>
format_base<T>& format_base<T>::add_connection(const dual_ip_adr& first, uint16_t first_port,
                                               const dual_ip_adr& second, uint16_t second_port)
    requires std::same_as<T, char>
{
    static constexpr char to[] = " to ";
    T buf[2 * (address_text_max + 6) + sizeof to];   // each endpoint: an address, ':' and five digits
    T* end = dual_ip_format(buf, first, false, false);
    *end++ = ':';
    end = write_digits(end, first_port, 10, false);
    end = std::copy(to, to + sizeof to - 1, end);
    end = dual_ip_format(end, second, false, false);
    *end++ = ':';
    end = write_digits(end, second_port, 10, false);
    put_field(buf, size_t(end - buf), field_kind::text);
    return *this;
}

// The rest of the format text: the pending placeholder and every later one
// print nothing, "%%" prints "%".
template <typename T>
void format_base<T>::flush_text()
{
    while (cursor && *cursor) {
        ++cursor;   // past the letter of a placeholder without an argument
        reset_spec();
        copy_text();
    }
    reset_spec();
}

template <typename T>
typename format_base<T>::string_type format_base<T>::str()
{
    flush_text();
    return result();
}

template class format_base<char>;
template class format_base<char16_t>;

}  // namespace cl
