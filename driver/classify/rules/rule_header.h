// rule_header.h: the conditions on single fields of the link, IP, ICMP, TCP
// and UDP headers, and on the TCP and UDP ports. They read only the packet
// record and the packet's headers.
#pragma once

#include <bitset>
#include <cstdint>
#include <vector>

#include "driver/classify/rules/rule_base.h"

// An inclusive range of unsigned 32-bit bounds.
struct u32_range {
    uint32_t lower = 0, upper = 0;
    bool holds(uint32_t v) const { return v >= lower && v <= upper; }
};

// Preconditions: the record bit that must be set, else no match whatever
// the negation flag.
namespace rule_pre {
inline bool none(const ts_info&) { return true; }
inline bool ip_valid(const ts_info& p) { return pkt_has(p, pkt_f_ip_valid); }
inline bool ipv4(const ts_info& p) { return pkt_has(p, pkt_f_ipv4); }
inline bool tcp(const ts_info& p) { return pkt_has(p, pkt_f_tcp); }
inline bool udp(const ts_info& p) { return pkt_has(p, pkt_f_udp); }
inline bool icmp(const ts_info& p) { return pkt_has(p, pkt_f_icmp); }
inline bool icmp4(const ts_info& p) { return pkt_has(p, pkt_f_icmp) && pkt_has(p, pkt_f_ipv4); }
inline bool icmp6(const ts_info& p) { return pkt_has(p, pkt_f_icmp) && pkt_has(p, pkt_f_ipv6); }
// Bit 12 of the block's VLAN word: a tag with a VLAN id other than 0.
inline uint16_t vlan_word(const ts_info& p) { return p.packet ? p.packet->pkt.vlan_tag : 0; }
inline bool vlan(const ts_info& p) { return vlan_word(p) & 0x1000; }
}  // namespace rule_pre

// Fields, each as a number.
namespace rule_field {
inline uint32_t ether_type(const ts_info& p) { return pkt_ether_type(p); }
inline uint32_t is_ipv6(const ts_info& p) { return pkt_has(p, pkt_f_ipv6) ? 1 : 0; }
inline uint32_t protocol(const ts_info& p) { return pkt_ip_protocol(p); }
inline uint32_t tos(const ts_info& p) { return p.tos; }
inline uint32_t dscp(const ts_info& p) { return uint32_t(p.tos >> 2); }
inline uint32_t ttl(const ts_info& p) { return p.ttl; }
inline uint32_t ip_length(const ts_info& p) { return pkt_ip_length(p); }
inline uint32_t data_length(const ts_info& p) { return pkt_ip_payload_length(p); }
inline uint32_t ihl(const ts_info& p) { return (pkt_ip_header(p)[0] & 0x0Fu) * 4; }
inline uint32_t vlan_prio(const ts_info& p) { return uint32_t(rule_pre::vlan_word(p) >> 13); }
inline uint32_t vlan_id(const ts_info& p) { return rule_pre::vlan_word(p) & 0x0FFFu; }
inline uint32_t thl(const ts_info& p) { return uint32_t(pkt_transport(p)[12] >> 4) * 4; }
inline uint32_t tcp_length(const ts_info& p) { return pkt_tcp_payload_length(p); }
inline uint32_t udp_length(const ts_info& p) { return uint32_t(pkt_transport(p)[4]) << 8 | pkt_transport(p)[5]; }
}  // namespace rule_field

using rule_precondition = bool (*)(const ts_info&);
using rule_field_reader = uint32_t (*)(const ts_info&);

// A field in one inclusive range (a value is the range value:value).
template <rule_precondition pre, rule_field_reader field, bool per_con = false>
class rule_field_range final : public rule_base {
public:
    rule_field_range(uint32_t lower, uint32_t upper) : range{lower, upper} {}
    bool per_connection() const override { return per_con; }
    bool match(const ts_info& pkt, const traffic_filter&) const override
    {
        if (!pre(pkt))
            return false;
        return result(range.holds(field(pkt)));
    }

private:
    u32_range range;
};

// A field in one of several ranges, scanned in order; an empty list gives
// false.
template <rule_precondition pre, rule_field_reader field, bool per_con = false>
class rule_field_list final : public rule_base {
public:
    explicit rule_field_list(std::vector<u32_range> ranges) : ranges(std::move(ranges)) {}
    bool per_connection() const override { return per_con; }
    bool match(const ts_info& pkt, const traffic_filter&) const override
    {
        if (!pre(pkt))
            return false;
        const uint32_t v = field(pkt);
        bool hit = false;
        for (const u32_range& r : ranges)
            if (r.holds(v)) {
                hit = true;
                break;
            }
        return result(hit);
    }

private:
    std::vector<u32_range> ranges;
};

using rule_eth_multi_prot = rule_field_list<rule_pre::none, rule_field::ether_type, true>;
using rule_ipv6 = rule_field_range<rule_pre::ip_valid, rule_field::is_ipv6>;
using rule_ip_prot = rule_field_range<rule_pre::ip_valid, rule_field::protocol, true>;
using rule_ip_multi_prot = rule_field_list<rule_pre::ip_valid, rule_field::protocol, true>;
using rule_tos = rule_field_range<rule_pre::ip_valid, rule_field::tos>;
using rule_dscp = rule_field_range<rule_pre::ip_valid, rule_field::dscp>;
using rule_ttl = rule_field_range<rule_pre::ip_valid, rule_field::ttl>;
using rule_length = rule_field_range<rule_pre::ip_valid, rule_field::ip_length>;
using rule_data_length = rule_field_range<rule_pre::ip_valid, rule_field::data_length>;
using rule_ihl = rule_field_range<rule_pre::ipv4, rule_field::ihl>;
using rule_vlan_prio = rule_field_range<rule_pre::vlan, rule_field::vlan_prio>;
using rule_vlan_id = rule_field_range<rule_pre::vlan, rule_field::vlan_id>;
using rule_icmp_length = rule_field_range<rule_pre::icmp, rule_field::data_length>;
using rule_thl = rule_field_range<rule_pre::tcp, rule_field::thl>;
using rule_tcp_length = rule_field_range<rule_pre::tcp, rule_field::tcp_length>;
using rule_udp_length = rule_field_range<rule_pre::udp, rule_field::udp_length>;

// Tests of one header bit or mark.
namespace rule_test {
inline bool frag_offset(const ts_info& p) { return pkt_frag_offset(p) != 0; }
inline bool mf(const ts_info& p) { return pkt_more_fragments(p) != 0; }
inline bool fragment(const ts_info& p) { return pkt_has(p, pkt_f_fragment); }
inline bool df(const ts_info& p) { return pkt_ip_header(p)[6] & 0x40; }
inline bool is_vlan(const ts_info& p) { return rule_pre::vlan(p); }
}  // namespace rule_test

template <rule_precondition pre, bool (*test)(const ts_info&)>
class rule_field_test final : public rule_base {
public:
    bool match(const ts_info& pkt, const traffic_filter&) const override
    {
        if (!pre(pkt))
            return false;
        return result(test(pkt));
    }
};
using rule_fragment_offset = rule_field_test<rule_pre::ip_valid, rule_test::frag_offset>;
using rule_mf_bit = rule_field_test<rule_pre::ip_valid, rule_test::mf>;
using rule_is_fragment = rule_field_test<rule_pre::ip_valid, rule_test::fragment>;
using rule_df_bit = rule_field_test<rule_pre::ipv4, rule_test::df>;
using rule_is_vlan = rule_field_test<rule_pre::none, rule_test::is_vlan>;

// ICMP (family 4) or ICMPv6 (family 6) type, type and code, or a list of
// {type, code or -1}.
template <int family>
class rule_icmp_type_base final : public rule_base {
public:
    struct entry {
        int32_t type;
        int32_t code;   // -1: every code
    };
    explicit rule_icmp_type_base(std::vector<entry> entries) : entries(std::move(entries)) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override
    {
        if (!(family == 4 ? rule_pre::icmp4(pkt) : rule_pre::icmp6(pkt)))
            return false;
        const int32_t type = pkt_transport(pkt)[0], code = pkt_transport(pkt)[1];
        bool hit = false;
        for (const entry& e : entries)
            if (e.type == type && (e.code == -1 || e.code == code)) {
                hit = true;
                break;
            }
        return result(hit);
    }

private:
    std::vector<entry> entries;
};
// One form serves the single type, the type/code pair and the list: a type
// alone is the entry {type, -1}.
using rule_icmp_multi_type = rule_icmp_type_base<4>;
using rule_icmpv6_multi_type = rule_icmp_type_base<6>;
using rule_icmp_type = rule_icmp_multi_type;
using rule_icmp_type_code = rule_icmp_multi_type;
using rule_icmpv6_type = rule_icmpv6_multi_type;
using rule_icmpv6_type_code = rule_icmpv6_multi_type;

class rule_tcp_flags final : public rule_base {
public:
    rule_tcp_flags(uint8_t mask, uint8_t value) : mask(mask), value(value) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override
    {
        if (!pkt_has(pkt, pkt_f_tcp))
            return false;
        return result((pkt_transport(pkt)[13] & mask) == value);
    }

private:
    uint8_t mask, value;
};
// "syn": SYN without ACK and RST.
inline constexpr uint8_t syn_mask = 0x16, syn_value = 0x02;

// An option of the set occurs in the IPv4 options (ip) or the TCP options.
template <bool ip>
class rule_options final : public rule_base {
public:
    explicit rule_options(const std::bitset<256>& kinds) : kinds(kinds) {}
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    std::bitset<256> kinds;
};
using rule_ip_options = rule_options<true>;
using rule_tcp_options = rule_options<false>;
// The walk over captured option bytes: kind 0 ends it, kind 1 is one byte,
// another kind in the set is a hit; a length byte below 2 or past the end
// ends the walk too.
bool option_walk_hit(const uint8_t* options, uint32_t length, const std::bitset<256>& kinds);

// Ports.
enum class port_pick : uint8_t { source, dest, local, remote };
enum class port_transport : uint8_t { either, tcp, udp };

inline bool port_precondition(const ts_info& pkt, port_transport t)
{
    switch (t) {
    case port_transport::tcp: return pkt_has(pkt, pkt_f_tcp);
    case port_transport::udp: return pkt_has(pkt, pkt_f_udp);
    default: return pkt_has(pkt, pkt_f_tcp | pkt_f_udp);
    }
}

// The port of the variant (network order in the header, a number here):
// local is the destination port of a received and the source port of a
// sent packet; remote the reverse.
inline uint32_t picked_port(const ts_info& pkt, port_pick pick)
{
    const uint8_t* h = pkt_transport(pkt);
    const bool source = pick == port_pick::source || (pick == port_pick::local && !pkt_rx(pkt)) ||
                        (pick == port_pick::remote && pkt_rx(pkt));
    return source ? uint32_t(h[0]) << 8 | h[1] : uint32_t(h[2]) << 8 | h[3];
}

template <port_pick P, port_transport T>
class rule_port_range final : public rule_per_connection {
public:
    rule_port_range(uint32_t lower, uint32_t upper) : range{lower, upper} {}
    bool match(const ts_info& pkt, const traffic_filter&) const override
    {
        if (!port_precondition(pkt, T))
            return false;
        return result(range.holds(picked_port(pkt, P)));
    }

private:
    u32_range range;
};

// Sorted, merged ranges; an empty list matches nothing (and switches the
// filter off unless negated).
class rule_multi_port_base : public rule_per_connection {
public:
    rule_multi_port_base(port_pick pick, port_transport transport, std::vector<u32_range> ranges)
        : pick(pick), transport(transport), ranges(std::move(ranges))
    {
    }
    bool never_matches(const rule_port&) const override { return ranges.empty() && !neg; }
    bool match(const ts_info& pkt, const traffic_filter&) const override;

private:
    port_pick pick;
    port_transport transport;
    std::vector<u32_range> ranges;
};

template <port_pick P, port_transport T>
class rule_multi_port final : public rule_multi_port_base {
public:
    explicit rule_multi_port(std::vector<u32_range> ranges) : rule_multi_port_base(P, T, std::move(ranges)) {}
};

using rule_sport = rule_port_range<port_pick::source, port_transport::either>;
using rule_dport = rule_port_range<port_pick::dest, port_transport::either>;
using rule_lport = rule_port_range<port_pick::local, port_transport::either>;
using rule_rport = rule_port_range<port_pick::remote, port_transport::either>;
using rule_tcp_sport = rule_port_range<port_pick::source, port_transport::tcp>;
using rule_tcp_dport = rule_port_range<port_pick::dest, port_transport::tcp>;
using rule_tcp_lport = rule_port_range<port_pick::local, port_transport::tcp>;
using rule_tcp_rport = rule_port_range<port_pick::remote, port_transport::tcp>;
using rule_udp_sport = rule_port_range<port_pick::source, port_transport::udp>;
using rule_udp_dport = rule_port_range<port_pick::dest, port_transport::udp>;
using rule_udp_lport = rule_port_range<port_pick::local, port_transport::udp>;
using rule_udp_rport = rule_port_range<port_pick::remote, port_transport::udp>;
using rule_multi_sport = rule_multi_port<port_pick::source, port_transport::either>;
using rule_multi_dport = rule_multi_port<port_pick::dest, port_transport::either>;
using rule_multi_lport = rule_multi_port<port_pick::local, port_transport::either>;
using rule_multi_rport = rule_multi_port<port_pick::remote, port_transport::either>;
using rule_tcp_multi_sport = rule_multi_port<port_pick::source, port_transport::tcp>;
using rule_tcp_multi_dport = rule_multi_port<port_pick::dest, port_transport::tcp>;
using rule_tcp_multi_lport = rule_multi_port<port_pick::local, port_transport::tcp>;
using rule_tcp_multi_rport = rule_multi_port<port_pick::remote, port_transport::tcp>;
using rule_udp_multi_sport = rule_multi_port<port_pick::source, port_transport::udp>;
using rule_udp_multi_dport = rule_multi_port<port_pick::dest, port_transport::udp>;
using rule_udp_multi_lport = rule_multi_port<port_pick::local, port_transport::udp>;
using rule_udp_multi_rport = rule_multi_port<port_pick::remote, port_transport::udp>;
