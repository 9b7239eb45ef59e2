// protocol_stats.h: a port's network protocol statistics: per-direction
// packet and byte counters of Ethernet, IPv4, IPv6, ARP, ICMP, UDP, TCP and
// RTP, the counters of unknown EtherTypes and IP protocols, the "netstat"
// printout, the TCP segment printout shared with the connections' own
// statistics, and the start of a new counting interval.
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

// TCP segments as the tracker sees them; a connection keeps the same record
// for itself. Pairs are [0] sent, [1] received; bytes are IP lengths.
struct tcp_segment_stats {
    traffic_counter good, header_errors, checksum_errors, without_connection;
    uint64_t invalid_rst[2] = {}, invalid_syn[2] = {}, double_syn[2] = {}, acks_for_unsent[2] = {};
    traffic_counter after_reset;
    uint64_t filtered_resend_bytes = 0, filtered_resend_packets = 0;   // sent only
    traffic_counter data;
    uint64_t used_sequence_space[2] = {};   // bytes
    traffic_counter resent, reordered;
    uint64_t duplicate_acks[2] = {};
    traffic_counter sacked_ranges;
    uint64_t with_sack[2] = {};
    uint64_t invalid_sack[2] = {};   // segments with SACK blocks outside the window

    // Whether the record has anything the TCP printout shows a section for.
    bool any_segments() const;
};

struct protocol_stats {
    traffic_counter eth_total, eth_header_errors;
    std::map<uint16_t, traffic_counter> unknown_ether;
    // IPv4, then IPv6; the fragment counters are shown, not counted here.
    traffic_counter ipv4_good, ipv4_bad_options, ipv4_header_errors, ipv4_fragments;
    uint64_t ipv4_fragment_timeouts[2] = {};
    traffic_counter ipv4_fragments_ignored, ipv4_reassembled;
    std::map<uint8_t, traffic_counter> unknown_ipv4;
    traffic_counter ipv6_good, ipv6_bad_options, ipv6_header_errors, ipv6_fragments;
    uint64_t ipv6_fragment_timeouts[2] = {};
    traffic_counter ipv6_fragments_ignored, ipv6_reassembled;
    std::map<uint8_t, traffic_counter> unknown_ipv6;
    traffic_counter icmp_good, icmp_bad;
    traffic_counter udp_good, udp_header_errors, udp_checksum_errors;
    uint64_t udp_total_sessions = 0;
    uint32_t udp_active_sessions = 0, udp_peak_sessions = 0;
    tcp_segment_stats tcp;
    // TCP sessions of the port.
    int64_t tcp_ignored_syn[2] = {};
    int64_t tcp_total_sessions = 0;
    int32_t tcp_active_sessions = 0, tcp_half_open_sessions = 0;
    int64_t tcp_orderly_releases = 0, tcp_abortive_releases = 0, tcp_timeouted_sessions = 0;
    int64_t tcp_failed_attempts[2] = {};
    uint32_t tcp_peak_sessions = 0, tcp_peak_half_open_sessions = 0;
    traffic_counter arp_errors;
    uint64_t arp_ignored[2] = {};
    traffic_counter arp_good;
    traffic_counter rtp_packets, rtcp_packets;
    uint32_t rtp_sources = 0;
};

// Writes the statistics as the "netstat" command shows them; all adds a
// line for each unknown EtherType and IP protocol.
void print_protocol_statistics(const protocol_stats& stats, cl::tracer* out, bool all = true);
// The TCP segment section alone (nothing while no segment was seen), with a
// blank line after it when asked.
void print_tcp_statistics(const tcp_segment_stats& stats, cl::tracer* out, bool blank_line);
// keep false: everything is counted from zero (a port's connection); keep
// true: a new interval ("nsclear"): the packets of the layers above IP leave
// the lower totals, interval counters restart, session counts and the
// number of RTP sources stay.
void port_stats_update(protocol_stats& stats, bool keep);
// The label of an unknown-EtherType entry: "Protocol 0x88cc" and, when the
// table knows the type, its name in parentheses.
std::string ether_type_label(uint16_t type);
std::string ip_protocol_label(uint8_t protocol);
