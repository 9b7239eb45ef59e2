// protocol_stats.cpp: counting helpers, the printout and the interval clear
// of a port's protocol statistics.
#include "driver/analyze/protocol_stats.h"

#include <atomic>
#include <string>

#include "common/format/format.h"
#include "common/names/names.h"
#include "common/trace/tracer.h"

void traffic_counter::add_atomic(int dir, uint64_t n)
{
    std::atomic_ref<uint64_t>(bytes[dir]).fetch_add(n, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(packets[dir]).fetch_add(1, std::memory_order_relaxed);
}

std::string ether_type_label(uint16_t type)
{
    const char* name = cl::ethertype_name(type);
    return cl::format("Protocol 0x%x%?", type, name ? " (" + std::string(name) + ")" : std::string());
}

std::string ip_protocol_label(uint8_t protocol)
{
    const char* name = cl::ip_protocol_name(protocol);
    return cl::format("Protocol %?%?", protocol, name ? " (" + std::string(name) + ")" : std::string());
}

namespace {

void header(std::string& out, const char* title)
{
    out += "\n";
    cl::format_append(out, "%-*s%*s %*s", 28, title, 11, "sent", 11, "rcvd");
    cl::format_append(out, " %*s %*s", 16, "bytes sent", 16, "bytes rcvd");
    out += "\n\n";
}

void counter_line(std::string& out, const char* name, const traffic_counter& c, bool always = false)
{
    if (!always && !c.any_packets())
        return;
    cl::format_append(out, "  %-*s%'*? %'*? %'*? %'*?\n", 26, name, 11, c.packets[0], 11, c.packets[1], 16,
                      c.bytes[0], 16, c.bytes[1]);
}

void pair_line(std::string& out, const char* name, const uint64_t (&v)[2])
{
    if (v[0] || v[1])
        cl::format_append(out, "  %-*s%'*? %'*?\n", 26, name, 11, v[0], 11, v[1]);
}

void single_line(std::string& out, const char* name, uint64_t v, bool always)
{
    if (always || v)
        cl::format_append(out, "  %-*s%'*?\n", 26, name, 11, v);
}

traffic_counter sum(const traffic_counter& a, const traffic_counter& b, const traffic_counter& c)
{
    traffic_counter s;
    for (int d = 0; d < 2; ++d) {
        s.bytes[d] = a.bytes[d] + b.bytes[d] + c.bytes[d];
        s.packets[d] = a.packets[d] + b.packets[d] + c.packets[d];
    }
    return s;
}

template <typename key>
void table_lines(std::string& out, const std::map<key, traffic_counter>& table, std::string (*label)(key))
{
    for (const auto& [k, c] : table)
        counter_line(out, label(k).c_str(), c);
}

std::string ether_label(uint16_t t) { return ether_type_label(t); }
std::string proto_label(uint8_t p) { return ip_protocol_label(p); }

void ip_block(std::string& out, const char* title, const traffic_counter& good, const traffic_counter& header_errors,
              const traffic_counter& bad_options, const traffic_counter* fragments,
              const std::map<uint8_t, traffic_counter>& unknown)
{
    if (!good.any_packets() && !header_errors.any_packets() && !bad_options.any_packets())
        return;
    header(out, title);
    counter_line(out, "Good packets", good, true);
    if (fragments)
        counter_line(out, "Fragments", *fragments);
    counter_line(out, "Header errors", header_errors);
    counter_line(out, "Bad options", bad_options);
    table_lines(out, unknown, proto_label);
    out += "\n";
}

}  // namespace

void print_protocol_statistics(const protocol_stats& s, cl::tracer* out)
{
    std::string text;
    header(text, "Ethernet statistics");
    counter_line(text, "Total packets", sum(s.eth_total, s.ipv4_header_errors, s.ipv6_header_errors), true);
    counter_line(text, "Header errors", s.eth_header_errors);
    table_lines(text, s.unknown_ether, ether_label);
    text += "\n";
    ip_block(text, "IPv4 statistics", s.ipv4_good, s.ipv4_header_errors, s.ipv4_bad_options, nullptr, s.unknown_ipv4);
    ip_block(text, "IPv6 statistics", s.ipv6_good, s.ipv6_header_errors, s.ipv6_bad_options, &s.ipv6_fragments,
             s.unknown_ipv6);
    if (s.arp_good.any_packets() || s.arp_errors.any_packets() || s.arp_ignored[0] || s.arp_ignored[1]) {
        header(text, "ARP statistics");
        counter_line(text, "Good packets", s.arp_good, true);
        counter_line(text, "Errors", s.arp_errors);
        pair_line(text, "Ignored packets", s.arp_ignored);
        text += "\n";
    }
    if (s.icmp_good.any_packets() || s.icmp_bad.any_packets()) {
        header(text, "ICMP statistics");
        counter_line(text, "Good packets", s.icmp_good, true);
        counter_line(text, "Bad packets", s.icmp_bad);
        text += "\n";
    }
    if (s.udp_good.any_packets() || s.udp_header_errors.any_packets() || s.udp_checksum_errors.any_packets()) {
        header(text, "UDP statistics");
        counter_line(text, "Good packets", s.udp_good, true);
        counter_line(text, "Header errors", s.udp_header_errors);
        counter_line(text, "Checksum errors", s.udp_checksum_errors);
        text += "\n";
        single_line(text, "Total sessions", s.udp_total_sessions, true);
        single_line(text, "Active sessions", s.udp_active_sessions, false);
        single_line(text, "Peak sessions", s.udp_peak_sessions, false);
        text += "\n";
    }
    if (s.rtp_packets.any_packets() || s.rtcp_packets.any_packets()) {
        header(text, "RTP statistics");
        counter_line(text, "RTP Packets", s.rtp_packets, true);
        counter_line(text, "RTCP Packets", s.rtcp_packets, true);
        single_line(text, "Sources", s.rtp_sources, false);
        text += "\n";
    }
    cl::trace_write(out, text);
}

void port_stats_update(protocol_stats& s, bool keep)
{
    if (!keep) {
        s.eth_total = s.eth_header_errors = {};
        s.ipv4_good = s.ipv4_bad_options = s.ipv4_header_errors = {};
        s.ipv6_good = s.ipv6_bad_options = s.ipv6_header_errors = s.ipv6_fragments = {};
    } else {
        // Packets of the layers above IP leave the lower totals, so that
        // the new interval starts from what is not counted above.
        for (int d = 0; d < 2; ++d) {
            uint64_t upper_p = s.icmp_good.packets[d] + s.icmp_bad.packets[d] + s.udp_good.packets[d] +
                               s.udp_header_errors.packets[d] + s.udp_checksum_errors.packets[d] +
                               s.tcp_header_errors.packets[d];
            uint64_t upper_b = s.icmp_good.bytes[d] + s.icmp_bad.bytes[d] + s.udp_good.bytes[d] +
                               s.udp_header_errors.bytes[d] + s.udp_checksum_errors.bytes[d] +
                               s.tcp_header_errors.bytes[d];
            for (const auto* table : {&s.unknown_ipv4, &s.unknown_ipv6})
                for (const auto& [k, c] : *table) {
                    upper_p += c.packets[d];
                    upper_b += c.bytes[d];
                }
            const uint64_t all4_p = s.ipv4_good.packets[d] + s.ipv4_bad_options.packets[d] +
                                    s.ipv4_header_errors.packets[d];
            const uint64_t all4_b = s.ipv4_good.bytes[d] + s.ipv4_bad_options.bytes[d] +
                                    s.ipv4_header_errors.bytes[d];
            const uint64_t x = std::min(all4_p, upper_p);
            const uint64_t y = std::min(all4_b, upper_b);
            const bool all_good = x == s.ipv4_good.packets[d];
            s.ipv4_good.packets[d] -= std::min(x, s.ipv4_good.packets[d]);
            s.ipv4_good.bytes[d] = all_good ? 0 : s.ipv4_good.bytes[d] - std::min(y, s.ipv4_good.bytes[d]);
            const uint64_t rest_p = upper_p - x, rest_b = upper_b - y;
            s.ipv6_good.packets[d] -= std::min(rest_p, s.ipv6_good.packets[d]);
            s.ipv6_good.bytes[d] =
                s.ipv6_good.packets[d] == 0 ? 0 : s.ipv6_good.bytes[d] - std::min(rest_b, s.ipv6_good.bytes[d]);
            uint64_t lower_p = s.arp_good.packets[d] + s.arp_errors.packets[d] + s.arp_ignored[d] + upper_p;
            uint64_t lower_b = s.arp_good.bytes[d] + s.arp_errors.bytes[d] + upper_b;
            for (const auto& [k, c] : s.unknown_ether) {
                lower_p += c.packets[d];
                lower_b += c.bytes[d];
            }
            s.eth_total.packets[d] -= std::min(lower_p, s.eth_total.packets[d]);
            s.eth_total.bytes[d] =
                s.eth_total.packets[d] == 0 ? 0 : s.eth_total.bytes[d] - std::min(lower_b, s.eth_total.bytes[d]);
        }
    }
    s.arp_good = s.arp_errors = {};
    s.arp_ignored[0] = s.arp_ignored[1] = 0;
    s.unknown_ether.clear();
    s.icmp_good = s.icmp_bad = {};
    s.udp_good = s.udp_header_errors = s.udp_checksum_errors = {};
    s.udp_total_sessions = s.udp_peak_sessions = s.udp_active_sessions;
    s.tcp_header_errors = {};
    s.unknown_ipv4.clear();
    s.unknown_ipv6.clear();
    s.rtp_packets = s.rtcp_packets = {};
}
