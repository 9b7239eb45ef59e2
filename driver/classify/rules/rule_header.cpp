// rule_header.cpp: the option walk and the several-range port match.
#include "driver/classify/rules/rule_header.h"

// Walks captured option bytes for the IPv4 and TCP option rules, and tests a packet's port against
// a list of ranges. Both match methods check the packet type before they read header bytes and
// return false there without going through result(), so negation cannot turn an unsuitable packet
// into a match.
bool option_walk_hit(const uint8_t* options, uint32_t length, const std::bitset<256>& kinds)
{
    uint32_t at = 0;
    while (options && at < length) {
        const uint8_t kind = options[at];
        if (kind == 0)
            return false;
        if (kind == 1) {
            ++at;
            continue;
        }
        if (kinds.test(kind))
            return true;
        // A length byte that is missing, 0 or 1 would never advance.
        if (at + 1 >= length || options[at + 1] < 2)
            return false;
        // The length counts the kind and length bytes too: from {2, 4, 5, 180, 8} the walk steps
        // from 0 to 4 and tests kind 8 next.
        at += options[at + 1];
    }
    return false;
}

template <bool ip>
bool rule_options<ip>::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!(ip ? pkt_has(pkt, pkt_f_ipv4) : pkt_has(pkt, pkt_f_tcp)))
        return false;
    const bool hit = ip ? option_walk_hit(pkt_ip_options(pkt), pkt_ip_options_length(pkt), kinds)
                        : option_walk_hit(pkt_tcp_options(pkt), pkt_tcp_options_length(pkt), kinds);
    return result(hit);
}
template class rule_options<true>;
template class rule_options<false>;

bool rule_multi_port_base::match(const ts_info& pkt, const traffic_filter&) const
{
    if (!port_precondition(pkt, transport))
        return false;
    const uint32_t port = picked_port(pkt, pick);
    bool hit = false;
    for (const u32_range& r : ranges)
        if (r.holds(port)) {
            hit = true;
            break;
        }
    return result(hit);
}
