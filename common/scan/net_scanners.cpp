// net_scanners.cpp: network, network-list and endpoint scanners over the
// address parsers, with bounded prefix lengths and ports.
#include "common/scan/net_scanners.h"

#include <cstring>

#include "common/address/address_parse.h"
#include "common/text/char_class.h"
#include "common/text/list_frame.h"

namespace cl {

namespace {

// Decimal digits with a bound: a number above max (however long) fails, so
// that an overlong prefix length or port cannot wrap back into range.
bool read_bounded_decimal(const char16_t*& cursor, uint32_t max, uint32_t& out)
{
    // Works on a private copy, so the caller's cursor moves only once the whole number is
    // accepted.
    const char16_t* p = cursor;
    uint64_t v = 0;
    // Accumulation stops as soon as v passes max, while p still runs over the remaining digits.
    // With max 32, "4294967304" stops growing at 42 and fails; without the guard a long enough
    // digit string would overflow v.
    for (; has_class(*p, cc_digit); ++p)
        if (v <= max) v = v * 10 + uint64_t(*p - u'0');
    // An unmoved p means there was no digit at all, which is a failure and not a zero.
    if (p == cursor || v > max) return false;
    out = uint32_t(v);
    cursor = p;
    return true;
}

uint32_t to_u32(const ip_adr& a)
{
    // Copies the bytes as they lie, so byte 0 stays first in memory whatever the machine's byte
    // order; shifts and comparisons on the number would not be portable.
    uint32_t v;
    std::memcpy(&v, a.b.data(), 4);
    return v;
}

uint32_t ipv4_prefix_mask(uint32_t n)
{
    // Takes the first four bytes of the 16-byte mask, which gives network order without a byte
    // swap: n = 12 yields FF F0 00 00. Callers keep n within 32.
    std::array<uint8_t, 16> m;
    ipv6_mask_from_prefix(m.data(), n);
    uint32_t v;
    std::memcpy(&v, m.data(), 4);
    return v;
}

}  // namespace

uint8_t* ipv6_mask_from_prefix(uint8_t* out, uint32_t n)
{
    if (n > 128) n = 128;
    for (uint32_t i = 0; i < 16; ++i) {
        // The bits of the prefix left for byte i, or 0 once it is used up; the test keeps the
        // unsigned subtraction from wrapping.
        const uint32_t bits = n > 8 * i ? n - 8 * i : 0;
        // Shifting 0xFF00 brings that many ones into the low byte, and the cast drops the rest: 2
        // bits give 0x3FC0, hence 0xC0, and 0 bits give 0.
        out[i] = bits >= 8 ? 0xFF : uint8_t(0xFF00 >> bits);
    }
    return out;
}

bool ipv6_prefix_equal(const uint8_t* a, const uint8_t* b, uint32_t n)
{
    if (n < 1 || n > 128) n = 64;
    const uint32_t whole = n / 8, rest = n % 8;
    if (std::memcmp(a, b, whole) != 0) return false;
    if (!rest) return true;
    // Only the leading rest bits of the byte after the whole ones count. This point is reached
    // with rest nonzero, so whole is at most 15 and the index stays inside the address.
    const uint8_t m = uint8_t(0xFF00 >> rest);
    return ((a[whole] ^ b[whole]) & m) == 0;
}

bool parse_ipv4_net(const char16_t*& cursor, uint32_t& address, uint32_t& mask, bool mask_required)
{
    if (!cursor) return false;
    const char16_t* p = cursor;
    ip_adr a;
    if (!parse_ipv4_w(p, a)) return false;
    uint32_t m = 0xFFFFFFFF;
    if (*p == u'/') {
        ++p;
        ip_adr dotted;
        uint32_t n;
        if (parse_ipv4_w(p, dotted))
            m = to_u32(dotted);                           // not checked for contiguous bits
        else if (read_bounded_decimal(p, 32, n))
            m = ipv4_prefix_mask(n);
        else
            return false;
    } else if (mask_required) {
        return false;
    }
    address = to_u32(a) & m;
    mask = m;
    cursor = p;
    return true;
}

bool parse_ipv6_net(const char16_t*& cursor, ipv6_adr& address, ipv6_adr& mask, bool mask_required)
{
    if (!cursor) return false;
    const char16_t* p = cursor;
    ipv6_adr a, m;
    if (!parse_ipv6_bracketed_w(p, a)) return false;
    m.b.fill(0xFF);
    if (*p == u'/') {
        ++p;
        uint32_t n;
        if (!read_bounded_decimal(p, 128, n)) return false;
        ipv6_mask_from_prefix(m.b.data(), n);
        // Clears the host bits here only, since without a '/' the mask is all ones and would
        // change nothing.
        for (int i = 0; i < 16; ++i) a.b[i] &= m.b[i];
    } else if (mask_required) {
        return false;
    }
    address = a;
    mask = m;
    cursor = p;
    return true;
}

bool parse_ip_net_list(const char16_t*& cursor, std::vector<dual_ip_net>& out, bool mask_required)
{
    return read_list(cursor, out, [mask_required](const char16_t*& c, std::vector<dual_ip_net>& v) {
        dual_ip_net net;
        uint32_t a4, m4;
        ipv6_adr a6, m6;
        // A failed IPv4 attempt leaves c at the item's start, so the IPv6 attempt reads the same
        // text.
        if (parse_ipv4_net(c, a4, m4, mask_required)) {
            ip_adr a;
            std::memcpy(a.b.data(), &a4, 4);
            net.address = dual_ip_adr::from(a);
            net.mask = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            std::memcpy(net.mask.data() + 12, &m4, 4);
        } else if (parse_ipv6_net(c, a6, m6, mask_required)) {
            net.address = dual_ip_adr::from(a6);
            net.mask = m6.b;
        } else {
            return list_item::unreadable;
        }
        v.push_back(net);
        return list_item::added;
    });
}

bool parse_ip_port(const char16_t*& cursor, dual_ip_adr& address, uint16_t& port)
{
    if (!cursor) return false;
    const char16_t* p = cursor;
    dual_ip_adr a;
    ip_adr a4;
    ipv6_adr a6;
    if (parse_ipv4_w(p, a4))
        a = dual_ip_adr::from(a4);
    else if (parse_ipv6_bracketed_w(p, a6))
        a = dual_ip_adr::from(a6);
    else
        return false;
    uint32_t n;
    if (*p != u':') return false;
    ++p;
    // The bound makes the later cast to 16 bits lossless.
    if (!read_bounded_decimal(p, 65535, n)) return false;
    address = a;
    port = uint16_t(n);
    cursor = p;
    return true;
}

}  // namespace cl
