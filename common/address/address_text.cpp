// address_text.cpp: text forms of addresses and GUIDs, written straight into
// a small buffer so that the format engine needs no allocation for them.
#include "common/address/address_text.h"

namespace cl {

namespace {

// Turns addresses and GUIDs into text by writing characters through a moving output pointer. Small
// digit writers return the position after their last character, the format templates chain them,
// and the string functions run a writer inside text_of, which copies the finished characters from
// a stack buffer into a string. No writer checks for space, so the buffer has to be large enough
// for the longest text before the call. The dual form only chooses between the IPv4 and IPv6
// writers.
constexpr char hex_digits[] = "0123456789abcdef";

// Lower-case hex without leading zeros (0 gives "0").
template <typename T>
T* put_hex16(T* out, uint16_t v)
{
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        unsigned nibble = (v >> shift) & 0xF;
        // Once a digit is written, later zeros count, so 0x0a00 gives "a00"; the shift == 0 test
        // makes 0 print one digit.
        if (nibble || started || shift == 0) {
            *out++ = T(hex_digits[nibble]);
            started = true;
        }
    }
    return out;
}

// Exactly `digits` hex digits, leading zeros kept.
template <typename T>
T* put_hex_fixed(T* out, uint32_t v, int digits)
{
    // The first shift selects the highest wanted digit: two digits start at 4, so 0x0a gives "0a".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = T(hex_digits[(v >> shift) & 0xF]);
    return out;
}

template <typename T>
T* put_dec8(T* out, uint8_t v)
{
    if (v >= 100)
        *out++ = T('0' + v / 100);
    // Testing v rather than the tens digit keeps an inner zero: 205 gives 2, then 20 % 10 = 0,
    // then 5.
    if (v >= 10)
        *out++ = T('0' + v / 10 % 10);
    *out++ = T('0' + v % 10);
    return out;
}

// The text that write puts into a buffer of address_text_max characters.
template <typename T, typename Write>
std::basic_string<T> text_of(Write write)
{
    T buf[address_text_max];
    T* end = write(buf);
    // The length comes from the returned pointer because the writers add no terminator.
    return std::basic_string<T>(buf, size_t(end - buf));
}

}  // namespace

template <typename T>
T* ipv4_format(T* out, const ip_adr& a)
{
    for (int i = 0; i < 4; ++i) {
        if (i)
            *out++ = T('.');
        out = put_dec8(out, a.b[i]);
    }
    return out;
}

template <typename T>
T* ipv6_format(T* out, const ipv6_adr& a, bool brackets, bool full)
{
    uint16_t g[8];
    for (int k = 0; k < 8; ++k)
        g[k] = a.group(k);

    // The longest run of zero groups; a later run wins only when longer.
    int run_start = -1, run_len = 0;
    // With full set, run_len stays 0 and the branch below prints all eight groups.
    if (!full) {
        for (int k = 0; k < 8;) {
            if (g[k] != 0) {
                ++k;
                continue;
            }
            int len = 0;
            while (k + len < 8 && g[k + len] == 0)
                ++len;
            // For 1:0:0:2:0:0:0:3 the run at 1 has length 2 and the one at 4 has length 3, so the
            // second replaces the first. A tie keeps the earlier run.
            if (len > run_len) {
                run_start = k;
                run_len = len;
            }
            k += len;
        }
    }

    if (brackets)
        *out++ = T('[');
    if (run_len == 0) {
        for (int k = 0; k < 8; ++k) {
            if (k)
                *out++ = T(':');
            out = put_hex16(out, g[k]);
        }
    } else {
        // Each group before the run brings its own ':' and each group after it starts with one,
        // which together make the "::". A run at either end lacks one of these neighbours, so its
        // ':' is added separately; for the all-zero address both additions apply and give "::".
        if (run_start == 0)
            *out++ = T(':');
        for (int k = 0; k < run_start; ++k) {
            out = put_hex16(out, g[k]);
            *out++ = T(':');
        }
        int after = run_start + run_len;
        if (after == 8)
            *out++ = T(':');
        for (int k = after; k < 8; ++k) {
            *out++ = T(':');
            out = put_hex16(out, g[k]);
        }
    }
    if (brackets)
        *out++ = T(']');
    return out;
}

template <typename T>
T* dual_ip_format(T* out, const dual_ip_adr& a, bool brackets, bool full)
{
    if (a.is_ipv4())
        return ipv4_format(out, a.ipv4());
    return ipv6_format(out, a.ipv6(), brackets, full);
}

template <typename T>
T* mac_format(T* out, const eth_adr& a, bool dash)
{
    for (int i = 0; i < 6; ++i) {
        if (i)
            *out++ = T(dash ? '-' : ':');
        out = put_hex_fixed(out, a.b[i], 2);
    }
    return out;
}

template <typename T>
T* guid_format(T* out, const guid& g)
{
    out = put_hex_fixed(out, g.data1, 8);
    *out++ = T('-');
    out = put_hex_fixed(out, g.data2, 4);
    *out++ = T('-');
    out = put_hex_fixed(out, g.data3, 4);
    *out++ = T('-');
    for (int i = 0; i < 8; ++i) {
        // data4 is split after its second byte, giving the groups of 4 and 12 digits.
        if (i == 2)
            *out++ = T('-');
        out = put_hex_fixed(out, g.data4[i], 2);
    }
    return out;
}

// The templates are defined in this source file, so callers elsewhere link against these
// instantiations; another character type needs its own lines here.
template char* ipv4_format(char*, const ip_adr&);
template char16_t* ipv4_format(char16_t*, const ip_adr&);
template char* ipv6_format(char*, const ipv6_adr&, bool, bool);
template char16_t* ipv6_format(char16_t*, const ipv6_adr&, bool, bool);
template char* dual_ip_format(char*, const dual_ip_adr&, bool, bool);
template char16_t* dual_ip_format(char16_t*, const dual_ip_adr&, bool, bool);
template char* mac_format(char*, const eth_adr&, bool);
template char16_t* mac_format(char16_t*, const eth_adr&, bool);
template char* guid_format(char*, const guid&);
template char16_t* guid_format(char16_t*, const guid&);

std::string ipv4_to_string(const ip_adr& a, bool, char)
{
    return text_of<char>([&](char* out) { return ipv4_format(out, a); });
}

std::u16string ipv4_to_wstring(const ip_adr& a, bool, char16_t)
{
    return text_of<char16_t>([&](char16_t* out) { return ipv4_format(out, a); });
}

std::string ipv6_to_string(const ipv6_adr& a, bool brackets, char fill)
{
    return text_of<char>([&](char* out) { return ipv6_format(out, a, brackets, fill == '0'); });
}

std::u16string ipv6_to_wstring(const ipv6_adr& a, bool brackets, char16_t fill)
{
    return text_of<char16_t>([&](char16_t* out) { return ipv6_format(out, a, brackets, fill == u'0'); });
}

std::string dual_ip_to_string(const dual_ip_adr& a, bool brackets, char fill)
{
    return text_of<char>([&](char* out) { return dual_ip_format(out, a, brackets, fill == '0'); });
}

std::u16string dual_ip_to_wstring(const dual_ip_adr& a, bool brackets, char16_t fill)
{
    return text_of<char16_t>([&](char16_t* out) { return dual_ip_format(out, a, brackets, fill == u'0'); });
}

std::string mac_to_string(const eth_adr& a, bool dash)
{
    return text_of<char>([&](char* out) { return mac_format(out, a, dash); });
}

std::u16string mac_to_wstring(const eth_adr& a, bool dash)
{
    return text_of<char16_t>([&](char16_t* out) { return mac_format(out, a, dash); });
}

std::string oui_to_string(const uint8_t* oui, bool dash)
{
    // Reads exactly three bytes through oui, so it must point to at least that many.
    return text_of<char>([&](char* out) {
        for (int i = 0; i < 3; ++i) {
            if (i)
                *out++ = dash ? '-' : ':';
            out = put_hex_fixed(out, oui[i], 2);
        }
        return out;
    });
}

std::string guid_to_string(const guid& g, bool, char)
{
    return text_of<char>([&](char* out) { return guid_format(out, g); });
}

std::u16string guid_to_wstring(const guid& g, bool, char16_t)
{
    return text_of<char16_t>([&](char16_t* out) { return guid_format(out, g); });
}

}  // namespace cl
