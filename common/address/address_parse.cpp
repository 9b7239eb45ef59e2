// address_parse.cpp: the address parsers, written once for narrow and UTF-16
// text on the number scanners of the text area.
#include "common/address/address_parse.h"

#include <algorithm>
#include <cstddef>

#include "common/address/ip_prefix.h"
#include "common/strutil/edit.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"

namespace cl {

namespace {

// Reads IPv4, IPv6, prefix and MAC text into address bytes. The overloads here choose the narrow
// or UTF-16 number scanner, so one template serves both widths. The IPv4 and IPv6 templates
// advance a local pointer and store to cursor and output once the text is accepted; dual_ip_at
// depends on that to retry with IPv6 from the same position after IPv4 fails. The loose readers
// take another path: split_fields cuts a bounded view into fields, and bytes without a field stay
// zero.
bool parse_int(const char*& p, int64_t& v, uint32_t radix) { return parse_int_a(p, v, radix); }
bool parse_int(const char16_t*& p, int64_t& v, uint32_t radix) { return parse_int_w(p, v, radix); }
bool parse_hex(const char*& p, uint64_t& v) { return parse_hex_a(p, v); }
bool parse_hex(const char16_t*& p, uint64_t& v) { return parse_hex_w(p, v); }

// Characters of a number after its leading '0' characters.
template <typename C>
std::ptrdiff_t span_after_zeros(const C* begin, const C* end)
{
    // An all-zero part gives 0, "0000010" gives 2, and "0x7f" gives 3 because the 'x' is counted.
    while (begin < end && *begin == C('0'))
        ++begin;
    return end - begin;
}

template <typename C>
bool ipv4_at(const C*& cursor, ip_adr& out)
{
    const C* p = cursor;
    ip_adr a;
    for (int i = 0; i < 4; ++i) {
        if (i)
            ++p;   // the '.' checked after the part before
        const C* part = p;
        int64_t v = 0;
        if (!parse_int(p, v, 10))
            return false;
        // The length test comes first, so at most three characters follow the zeros and the value
        // is small enough for the cast to keep it. A negative value becomes a large unsigned one,
        // as -1 does with 4294967295, and fails the same range test.
        if (span_after_zeros(part, p) > 3 || uint32_t(v) > 255)
            return false;
        if (i < 3 && *p != C('.'))
            return false;
        a.b[i] = uint8_t(v);
    }
    cursor = p;
    out = a;
    return true;
}

template <typename C>
bool ipv6_at(const C*& cursor, ipv6_adr& out)
{
    const C* p = cursor;
    uint16_t g[8] = {};
    const C* group_start[8] = {};
    int run = -1;     // group at which the "::" stands
    int count = 0;    // groups read

    // The loop skips just one ':' at group 0, so a leading "::" has to be consumed here; otherwise
    // "::1" would stop after its first ':'.
    if (p[0] == C(':') && p[1] == C(':')) {
        p += 2;
        run = 0;
    }
    for (int i = 0;; ++i) {
        if (i > 0) {
            if (*p == C('.')) {
                // The group just read began an embedded dotted IPv4 address.
                const C* q = group_start[i - 1];
                ip_adr v4;
                if (!ipv4_at(q, v4))
                    return false;
                g[i - 1] = uint16_t(v4.b[0] << 8 | v4.b[1]);
                g[i] = uint16_t(v4.b[2] << 8 | v4.b[3]);
                p = q;
                count = i + 1;
                // Without a "::" the dotted part has to land on groups 6 and 7.
                if (i == 7 || run >= 0)
                    break;
                return false;
            }
            if (*p != C(':')) {
                if (run < 0)
                    return false;
                count = i;
                break;
            }
            ++p;
        }
        if (*p == C(':')) {
            if (run >= 0) {
                count = i;   // a second "::" ends the address
                break;
            }
            run = i;
            ++p;
        }
        // Scanning with a copy leaves p after the last accepted text when no digits follow, as at
        // the end of "1::".
        const C* h = p;
        uint64_t v = 0;
        if (!parse_hex(h, v)) {
            if (run < 0)
                return false;
            count = i;
            break;
        }
        if (span_after_zeros(p, h) > 4)
            return false;
        group_start[i] = p;
        g[i] = uint16_t(v);
        p = h;
        if (i == 7) {
            count = 8;
            break;
        }
    }

    uint16_t full[8] = {};
    if (run < 0) {
        std::copy_n(g, 8, full);
    } else {
        // Groups before the run stay at the front, the rest move to the end, and the zeros between
        // come from the initializer. For "fe80::1:2" run is 1 and count is 3, so after is 2 and
        // the last groups land at full[6] and full[7].
        std::copy_n(g, run, full);
        int after = count - run;
        std::copy_n(g + run, after, full + 8 - after);
    }
    for (int k = 0; k < 8; ++k) {
        out.b[2 * k] = uint8_t(full[k] >> 8);
        out.b[2 * k + 1] = uint8_t(full[k]);
    }
    cursor = p;
    return true;
}

template <typename C>
bool ipv6_bracketed_at(const C*& cursor, ipv6_adr& out)
{
    if (*cursor != C('['))
        return ipv6_at(cursor, out);
    const C* p = cursor + 1;
    // ipv6_at stores its result before the ']' is tested, so a separate address keeps out
    // unchanged for "[::1".
    ipv6_adr a;
    if (!ipv6_at(p, a) || *p != C(']'))
        return false;
    cursor = p + 1;
    out = a;
    return true;
}

template <typename C>
bool dual_ip_at(const C*& cursor, dual_ip_adr& out)
{
    ip_adr v4;
    if (ipv4_at(cursor, v4)) {
        out = dual_ip_adr::from(v4);
        return true;
    }
    ipv6_adr v6;
    if (!ipv6_bracketed_at(cursor, v6))
        return false;
    out = dual_ip_adr::from(v6);
    return true;
}

template <typename C>
bool hex16_at(const C*& cursor, uint16_t& out)
{
    uint64_t v = 0;
    bool ok = parse_hex(cursor, v);
    out = uint16_t(v);
    return ok;
}

// Fields between separators, trimmed of blanks; empty fields are skipped.
template <size_t N, typename Read>
void split_fields(std::u16string_view text, char16_t separator, uint8_t (&bytes)[N], Read read)
{
    size_t i = 0, n = 0;
    while (n < N) {
        while (i < text.size() && (text[i] == separator || is_blank(text[i])))
            ++i;
        if (i >= text.size())
            break;
        size_t end = text.find(separator, i);
        if (end == std::u16string_view::npos)
            end = text.size();
        size_t last = end;
        // text[i] is neither blank nor separator, so the field keeps at least one character.
        while (last > i && is_blank(text[last - 1]))
            --last;
        // The cast keeps the low 8 bits: 300 gives 44.
        bytes[n++] = uint8_t(read(text.substr(i, last - i)));
        i = end;
    }
}

}  // namespace

bool parse_ipv4_a(const char*& cursor, ip_adr& out) { return ipv4_at(cursor, out); }
bool parse_ipv4_w(const char16_t*& cursor, ip_adr& out) { return ipv4_at(cursor, out); }
bool parse_ipv6_a(const char*& cursor, ipv6_adr& out) { return ipv6_at(cursor, out); }
bool parse_ipv6_w(const char16_t*& cursor, ipv6_adr& out) { return ipv6_at(cursor, out); }
bool parse_ipv6_bracketed(const char*& cursor, ipv6_adr& out) { return ipv6_bracketed_at(cursor, out); }
bool parse_ipv6_bracketed_w(const char16_t*& cursor, ipv6_adr& out)
{
    return ipv6_bracketed_at(cursor, out);
}
bool parse_dual_ip(const char*& cursor, dual_ip_adr& out) { return dual_ip_at(cursor, out); }
bool parse_dual_ip_w(const char16_t*& cursor, dual_ip_adr& out) { return dual_ip_at(cursor, out); }
bool parse_hex16_a(const char*& cursor, uint16_t& out) { return hex16_at(cursor, out); }
bool parse_hex16_w(const char16_t*& cursor, uint16_t& out) { return hex16_at(cursor, out); }

dual_ip_adr dual_ip_from_string(std::string_view text)
{
    // The cursor parsers need a terminated text.
    std::string copy(text);
    const char* p = copy.c_str();
    ipv6_adr a;
    if (!ipv6_bracketed_at(p, a))
        return dual_ip_adr{};
    return dual_ip_adr::from(a);
}

uint32_t parse_ip_prefix_w(dual_ip_adr& out, const char16_t* text)
{
    const char16_t* p = text ? text : u"";
    skip_class(p, cc_space);
    ipv6_adr a;
    if (!ipv6_bracketed_at(p, a)) {
        out = dual_ip_adr{};
        return 128;
    }
    out = dual_ip_adr::from(a);
    if (match_literal_w(p, u"/", 0) && has_class(*p, cc_digit)) {
        // A length above 128, however many digits it has, makes the text
        // unreadable: cut to 32 bits, "/4294967296" would be a /0 that
        // matches every address.
        uint32_t length = 0;
        // Adding stops once length passes 128, so it never exceeds 1289, while the loop still
        // consumes the remaining digits. "4294967296" stops at 429 and is rejected; leading zeros
        // leave it at 0.
        for (; has_class(*p, cc_digit); ++p)
            if (length <= 128) length = length * 10 + uint32_t(*p - u'0');
        if (length > 128) {
            out = dual_ip_adr{};
            return 128;
        }
        out = ip_mask(out, length);
        return length;
    }
    return 128;
}

void parse_ipv4_loose_w(ip_adr& out, std::u16string_view text)
{
    uint8_t bytes[4] = {};
    split_fields(text, u'.', bytes, [](std::u16string_view f) { return wsv_to_int(f, false); });
    std::copy_n(bytes, 4, out.b.begin());
}

void parse_mac_w(eth_adr& out, std::u16string_view text)
{
    uint8_t bytes[6] = {};
    split_fields(text, u':', bytes, [](std::u16string_view f) { return wsv_to_int_b(f, false); });
    std::copy_n(bytes, 6, out.b.begin());
}

}  // namespace cl
