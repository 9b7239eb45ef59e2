// rule_address.cpp: the match operations of the address conditions.
#include "driver/classify/rules/rule_address.h"

#include <cstring>

namespace {
// The 128 bits of an address as two words, in the address's own byte order
// (the comparisons need only equality).
struct words {
    uint64_t w[2];
    // Copying the bytes avoids reading them through a pointer of another type or alignment.
    explicit words(const cl::dual_ip_adr& a) { std::memcpy(w, a.b.data(), sizeof w); }
};

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t be32(const cl::ip_adr& a) { return be32(a.b.data()); }

bool prefix_equal(const uint8_t* a, const uint8_t* b, int32_t bits)
{
    // A length outside 1 to 128, including 0, counts as 64.
    if (bits < 1 || bits > 128)
        bits = 64;
    const int32_t whole = bits / 8;
    if (std::memcmp(a, b, size_t(whole)) != 0)
        return false;
    const int32_t rest = bits % 8;
    if (rest == 0)
        return true;
    // For 61 bits, 7 whole bytes are compared above and 5 bits remain, giving the mask 0xF8 for
    // the eighth byte. A length of 128 has returned already, so byte 16 is never read.
    const uint8_t mask = uint8_t(0xFF << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}
}  // namespace

bool rule_ip_base::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_ip_valid))
        return false;
    const words a(picked_address(pkt, pick));
    bool hit = false;
    for (const address_mask& e : entries) {
        const words m(e.mask), v(e.address);
        // The entry's address is not masked here, so one with bits set outside its mask can never
        // match.
        if ((a.w[0] & m.w[0]) == v.w[0] && (a.w[1] & m.w[1]) == v.w[1]) {
            hit = true;
            break;
        }
    }
    return result(hit);
}

bool rule_mynet_base::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_ip_valid) || !info)
        return false;
    const cl::dual_ip_adr& a = picked_address(pkt, pick);
    bool hit = false;
    if (pkt_has(pkt, pkt_f_ipv6)) {
        static constexpr cl::ipv6_adr zero{};
        // A zero first address means that no network is known, and the condition then fails
        // outright instead of reporting a miss through result.
        if (info->secondary_ipv6[0] == zero)
            return false;
        // A zero address ends the table early, and at most 32 slots are read.
        for (int i = 0; i < 32 && !(info->secondary_ipv6[i] == zero) && !hit; ++i)
            hit = prefix_equal(a.b.data(), info->secondary_ipv6[i].b.data(), info->secondary_prefix_len[i]);
    } else {
        if (be32(info->secondary_mask[0]) == 0)
            return false;
        // The IPv4 address sits in the last four of the 16 bytes.
        const uint32_t v4 = be32(a.b.data() + 12);
        for (int i = 0; i < 16 && be32(info->secondary_ip[i]) != 0 && !hit; ++i)
            hit = (v4 & be32(info->secondary_mask[i])) == be32(info->secondary_net[i]);
    }
    return result(hit);
}

bool rule_bcast_base::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!pkt_has(pkt, pkt_f_ipv4) || !info)
        return false;
    const uint32_t mask = be32(info->subnet_mask), net = be32(info->net_ip);
    if (mask == 0 || net == 0)
        return false;
    return result(be32(picked_address(pkt, pick).b.data() + 12) == (~mask | net));
}

rule_iplist_base::~rule_iplist_base() { iplist_release(list); }

bool rule_iplist_base::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!list)
        return neg;
    // A packet whose addresses the analysis did not fill is in no list.
    bool found = false;
    if (pkt_has(pkt, pkt_f_ip_valid)) {
        const cl::dual_ip_adr& a = picked_address(pkt, pick);
        found = pkt_has(pkt, pkt_f_ipv4) ? iplist_contains_v4(list, a.ipv4()) : iplist_contains_v6(list, a.ipv6());
    }
    return result(found);
}
