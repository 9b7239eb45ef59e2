// protocol_stats.h: a port's network protocol statistics: per-direction
// packet and byte counters of Ethernet, IPv4, IPv6, ARP, ICMP, UDP and RTP,
// the counters of unknown EtherTypes and IP protocols, the "netstat"
// printout and the start of a new counting interval.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace cl {
class tracer;
}

// Bytes and packets, sent [0] and received [1].
struct traffic_counter {
    uint64_t bytes[2] = {};
    uint64_t packets[2] = {};

    void add(int dir, uint64_t n)
    {
        bytes[dir] += n;
        packets[dir] += 1;
    }
    // For counters that adapter code adds to outside the port's serializer.
    void add_atomic(int dir, uint64_t n);
    bool any_packets() const { return packets[0] || packets[1]; }
};

struct protocol_stats {
    traffic_counter eth_total, eth_header_errors;
    traffic_counter ipv4_good, ipv4_bad_options, ipv4_header_errors;
    traffic_counter ipv6_good, ipv6_bad_options, ipv6_header_errors, ipv6_fragments;
    traffic_counter arp_good, arp_errors;
    uint64_t arp_ignored[2] = {};
    traffic_counter icmp_good, icmp_bad;
    traffic_counter udp_good, udp_header_errors, udp_checksum_errors;
    uint64_t udp_total_sessions = 0, udp_active_sessions = 0, udp_peak_sessions = 0;
    traffic_counter tcp_header_errors;
    traffic_counter rtp_packets, rtcp_packets;
    uint64_t rtp_sources = 0;
    std::map<uint16_t, traffic_counter> unknown_ether;
    std::map<uint8_t, traffic_counter> unknown_ipv4;
    std::map<uint8_t, traffic_counter> unknown_ipv6;
};

// Writes the statistics as the "netstat" command shows them.
void print_protocol_statistics(const protocol_stats& stats, cl::tracer* out);
// keep false: everything is counted from zero (a port's connection); keep
// true: a new interval ("nsclear"): interval counters restart, session
// counts and the number of RTP sources stay.
void port_stats_update(protocol_stats& stats, bool keep);
// The label of an unknown-EtherType entry: "Protocol 0x88cc" and, when the
// table knows the type, its name in parentheses.
std::string ether_type_label(uint16_t type);
std::string ip_protocol_label(uint8_t protocol);
