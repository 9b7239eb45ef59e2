// protocol_stats.cpp: counting helpers, the printout and the interval clear
// of a port's protocol statistics.
#include "driver/common/protocol_stats.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/format/format.h"
#include "common/names/names.h"
#include "common/trace/tracer.h"

// Counts a port's traffic per direction, prints the counters as aligned text and starts a new
// counting interval. Index 0 is sent and index 1 is received in every pair. The print functions
// collect all their text in one string and pass it to cl::trace_write in a single call.
// port_stats_update either zeroes the Ethernet and IP counters or reduces them by what the upper
// layers counted, and then restarts the upper counters. The atomic add is relaxed and updates
// bytes and packets separately, so a concurrent reader may see one changed before the other.
void traffic_counter::add_atomic(int dir, uint64_t n)
{
    std::atomic_ref<uint64_t>(bytes[dir]).fetch_add(n, std::memory_order_relaxed);
    std::atomic_ref<uint64_t>(packets[dir]).fetch_add(1, std::memory_order_relaxed);
}

std::string ether_type_label(uint16_t type)
{
    // A null name means the table does not know the type; the suffix is then empty and the label
    // ends after the number.
    const char* name = cl::ethertype_name(type);
    return cl::format("Protocol 0x%x%?", type, name ? " (" + std::string(name) + ")" : std::string());
}

std::string ip_protocol_label(uint8_t protocol)
{
    const char* name = cl::ip_protocol_name(protocol);
    return cl::format("Protocol %?%?", protocol, name ? " (" + std::string(name) + ")" : std::string());
}

namespace {

// The title column is 28 wide because the rows below indent by 2 and pad their name to 26.
// Changing one of these widths without the other shifts the numbers away from their headings.
void header(std::string& out, const char* title, bool byte_columns, bool blank_lines)
{
    if (blank_lines)
        out += "\n";
    cl::format_append(out, "%-*s%*s %*s", 28, title, 11, "sent", 11, "rcvd");
    if (byte_columns)
        cl::format_append(out, " %*s %*s", 16, "bytes sent", 16, "bytes rcvd");
    out += "\n";
    if (blank_lines)
        out += "\n";
}

// Rows are judged by packets alone, so a counter holding bytes but no packets is left out too.
// Sections pass always for their first row, which keeps a visible section from being empty.
void counter_line(std::string& out, const char* name, const traffic_counter& c, bool always = false)
{
    if (!always && !c.any_packets())
        return;
    cl::format_append(out, "  %-*s%'*? %'*? %'*? %'*?\n", 26, name, 11, c.packets[0], 11, c.packets[1], 16,
                      c.bytes[0], 16, c.bytes[1]);
}

template <typename T>
void pair_line(std::string& out, const char* name, const T (&v)[2], int width = 11, int name_width = 26)
{
    // A pair with one non-zero side prints both sides. The default widths put the two values under
    // "sent" and "rcvd".
    if (v[0] || v[1])
        cl::format_append(out, "  %-*s%'*? %'*?\n", name_width, name, width, v[0], width, v[1]);
}

// The byte pair stands under the byte columns.
void byte_pair_line(std::string& out, const char* name, const uint64_t (&v)[2])
{
    // With indent 2, name 50 and width 16 the first value ends at column 68, which is where "bytes
    // sent" ends: 28 + 11 + 1 + 11 + 1 + 16 = 68.
    pair_line(out, name, v, 16, 50);
}

template <typename T>
void single_line(std::string& out, const char* name, T v, bool always)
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

// A share in thousandths of a percent, as text: 12.345%.
std::string percent_text(uint64_t part, uint64_t whole)
{
    // The division truncates: 1 of 3 gives 100000 / 3 = 33333, shown as 33.333%. A whole of zero
    // gives 0 and avoids dividing by zero.
    return cl::format("%,.3?%%", whole ? part * 100000 / whole : 0);
}

void percent_line(std::string& out, const std::string (&texts)[4])
{
    cl::format_append(out, "  %-*s%*? %*? %*? %*?\n", 26, "  in percent", 11, texts[0], 11, texts[1], 16, texts[2], 16,
                      texts[3]);
}

template <typename key>
void table_lines(std::string& out, const std::map<key, traffic_counter>& table, std::string (*label)(key))
{
    // The map is ordered by key, so the rows come out in ascending type or protocol number, and
    // entries without packets are dropped by counter_line.
    for (const auto& [k, c] : table)
        counter_line(out, label(k).c_str(), c);
}

std::string ether_label(uint16_t t) { return ether_type_label(t); }
std::string proto_label(uint8_t p) { return ip_protocol_label(p); }

// Lets one function print both IP versions. It holds references into the protocol_stats object and
// copies nothing, so it must not outlive that object. The callers fill it by position: swapping
// two traffic_counter members would still compile but put counts under the wrong labels.
struct ip_block_view {
    const char* title;
    const traffic_counter &good, &bad_options, &header_errors, &fragments;
    const uint64_t (&fragment_timeouts)[2];
    const traffic_counter &fragments_ignored, &reassembled;
    const std::map<uint8_t, traffic_counter>& unknown;
};

void ip_block(std::string& out, const ip_block_view& b, bool all)
{
    // Fragment counters or unknown protocols alone do not open the block; one of these three
    // counters must have packets.
    if (!b.good.any_packets() && !b.header_errors.any_packets() && !b.bad_options.any_packets())
        return;
    header(out, b.title, true, true);
    counter_line(out, "Good packets", b.good, true);
    counter_line(out, "Fragments", b.fragments);
    pair_line(out, "Fragment timeouts", b.fragment_timeouts);
    counter_line(out, "Fragments ignored", b.fragments_ignored);
    counter_line(out, "Packets reassembled", b.reassembled);
    counter_line(out, "Header errors", b.header_errors);
    counter_line(out, "Bad options", b.bad_options);
    if (all)
        table_lines(out, b.unknown, proto_label);
    out += "\n";
}

void print_tcp_segment_statistics(std::string& out, const tcp_segment_stats& t)
{
    counter_line(out, "Good segments", t.good, true);
    counter_line(out, "Header errors", t.header_errors);
    counter_line(out, "Checksum errors", t.checksum_errors);
    counter_line(out, "Segments w/o connection", t.without_connection);
    pair_line(out, "Invalid RST segments", t.invalid_rst);
    pair_line(out, "Invalid SYN segments", t.invalid_syn);
    pair_line(out, "Double SYN segments", t.double_syn);
    pair_line(out, "ACKs for unsent data", t.acks_for_unsent);
    counter_line(out, "Segments after reset", t.after_reset);
    // The bytes stand under "bytes sent".
    if (t.filtered_resend_packets)
        cl::format_append(out, "  %-*s%'*?  %'*?\n", 26, "Filtered resends", 11, t.filtered_resend_packets, 27,
                          t.filtered_resend_bytes);
    counter_line(out, "Data segments", t.data);
    byte_pair_line(out, "Used sequence space", t.used_sequence_space);
    counter_line(out, "Resent segments", t.resent);
    // Resends are measured against the data segments of the same direction: 5 resent of 200 data
    // segments gives 5 * 100000 / 200 = 2500, shown as 2.500%.
    if (t.resent.any_packets()) {
        const std::string texts[4] = {percent_text(t.resent.packets[0], t.data.packets[0]),
                                      percent_text(t.resent.packets[1], t.data.packets[1]),
                                      percent_text(t.resent.bytes[0], t.data.bytes[0]),
                                      percent_text(t.resent.bytes[1], t.data.bytes[1])};
        percent_line(out, texts);
    }
    counter_line(out, "Reordered segments", t.reordered);
    if (t.duplicate_acks[0] || t.duplicate_acks[1]) {
        pair_line(out, "Duplicate ACKs", t.duplicate_acks);
        // Duplicate ACKs a side sends answer the data the other side sends.
        const std::string texts[4] = {percent_text(t.duplicate_acks[0], t.data.packets[1]),
                                      percent_text(t.duplicate_acks[1], t.data.packets[0]), percent_text(0, 0),
                                      percent_text(0, 0)};
        // duplicate_acks has no byte counts, so the two byte columns are filled with a zero
        // percentage to keep the four-column layout.
        percent_line(out, texts);
    }
    counter_line(out, "SACKed sequence ranges", t.sacked_ranges);
    pair_line(out, "Segments with SACK", t.with_sack);
    pair_line(out, "Invalid SACK segments", t.invalid_sack);
}

}  // namespace

// Decides whether a TCP section is printed. Data, resent, reordered, double SYN, duplicate ACK and
// SACK counters are not consulted, so they do not open a section by themselves.
bool tcp_segment_stats::any_segments() const
{
    return good.any_packets() || header_errors.any_packets() || checksum_errors.any_packets() ||
           without_connection.any_packets() || after_reset.any_packets() || invalid_rst[0] || invalid_rst[1] ||
           invalid_syn[0] || invalid_syn[1] || filtered_resend_packets;
}

// Prints one set of segment counters without the session rows that print_protocol_statistics adds.
// Nothing is written, not even the header, when no segment was counted.
void print_tcp_statistics(const tcp_segment_stats& t, cl::tracer* out, bool blank_line)
{
    if (!t.any_segments())
        return;
    std::string text;
    header(text, "TCP statistics", true, false);
    print_tcp_segment_statistics(text, t);
    if (blank_line)
        text += "\n";
    cl::trace_write(out, text);
}

void print_protocol_statistics(const protocol_stats& s, cl::tracer* out, bool all)
{
    std::string text;
    header(text, "Ethernet statistics", true, true);
    // eth_total is shown with the IPv4 and IPv6 header errors added. The sum exists for this row
    // alone; the stored counters stay as they are.
    counter_line(text, "Total packets", sum(s.eth_total, s.ipv4_header_errors, s.ipv6_header_errors), true);
    counter_line(text, "Header errors", s.eth_header_errors);
    if (all)
        table_lines(text, s.unknown_ether, ether_label);
    text += "\n";
    ip_block(text,
             {"IPv4 statistics", s.ipv4_good, s.ipv4_bad_options, s.ipv4_header_errors, s.ipv4_fragments,
              s.ipv4_fragment_timeouts, s.ipv4_fragments_ignored, s.ipv4_reassembled, s.unknown_ipv4},
             all);
    ip_block(text,
             {"IPv6 statistics", s.ipv6_good, s.ipv6_bad_options, s.ipv6_header_errors, s.ipv6_fragments,
              s.ipv6_fragment_timeouts, s.ipv6_fragments_ignored, s.ipv6_reassembled, s.unknown_ipv6},
             all);
    // Ignored packets are enough to show the ARP section, in which case the forced "Good packets"
    // row reads zero.
    if (s.arp_good.any_packets() || s.arp_errors.any_packets() || s.arp_ignored[0] || s.arp_ignored[1]) {
        header(text, "ARP statistics", true, true);
        counter_line(text, "Good packets", s.arp_good, true);
        counter_line(text, "Errors", s.arp_errors);
        pair_line(text, "Ignored packets", s.arp_ignored);
        text += "\n";
    }
    if (s.icmp_good.any_packets() || s.icmp_bad.any_packets()) {
        header(text, "ICMP statistics", true, true);
        counter_line(text, "Good packets", s.icmp_good, true);
        counter_line(text, "Bad packets", s.icmp_bad);
        text += "\n";
    }
    if (s.udp_good.any_packets() || s.udp_header_errors.any_packets() || s.udp_checksum_errors.any_packets()) {
        header(text, "UDP statistics", true, true);
        counter_line(text, "Good packets", s.udp_good, true);
        counter_line(text, "Header errors", s.udp_header_errors);
        counter_line(text, "Checksum errors", s.udp_checksum_errors);
        text += "\n";
        // The total is printed even at zero, while the other session rows disappear at zero.
        single_line(text, "Total sessions", s.udp_total_sessions, true);
        single_line(text, "Active sessions", s.udp_active_sessions, false);
        single_line(text, "Peak sessions", s.udp_peak_sessions, false);
        text += "\n";
    }
    if (s.tcp.any_segments()) {
        header(text, "TCP statistics", true, true);
        print_tcp_segment_statistics(text, s.tcp);
        text += "\n";
        single_line(text, "Total sessions", s.tcp_total_sessions, true);
        single_line(text, "Active sessions", s.tcp_active_sessions, false);
        single_line(text, "Half-open sessions", s.tcp_half_open_sessions, false);
        single_line(text, "Orderly releases", s.tcp_orderly_releases, false);
        single_line(text, "Abortive releases", s.tcp_abortive_releases, false);
        single_line(text, "Timeouted sessions", s.tcp_timeouted_sessions, false);
        pair_line(text, "Failed connection attempts", s.tcp_failed_attempts);
        pair_line(text, "Ignored SYN segments", s.tcp_ignored_syn);
        single_line(text, "Peak sessions", s.tcp_peak_sessions, false);
        single_line(text, "Peak half-open sessions", s.tcp_peak_half_open_sessions, false);
        text += "\n";
    }
    // The number of sources does not open this section; RTP or RTCP packets must have been
    // counted.
    if (s.rtp_packets.any_packets() || s.rtcp_packets.any_packets()) {
        header(text, "RTP statistics", true, true);
        counter_line(text, "RTP Packets", s.rtp_packets, true);
        counter_line(text, "RTCP Packets", s.rtcp_packets, true);
        single_line(text, "Sources", s.rtp_sources, false);
        text += "\n";
    }
    cl::trace_write(out, text);
}

namespace {

// The packets (and bytes) of one direction that the layers above IP
// counted: both IP protocol tables, the TCP segments, UDP and ICMP.
void upper_layer_sums(const protocol_stats& s, int d, uint64_t& packets, uint64_t& bytes)
{
    // Both results are assigned before the loops add to them, so the caller may pass uninitialised
    // variables.
    packets = bytes = 0;
    for (const auto* table : {&s.unknown_ipv4, &s.unknown_ipv6})
        for (const auto& [k, c] : *table) {
            packets += c.packets[d];
            bytes += c.bytes[d];
        }
    for (const traffic_counter* c : {&s.tcp.good, &s.tcp.header_errors, &s.tcp.checksum_errors,
                                     &s.tcp.without_connection, &s.tcp.after_reset, &s.udp_good,
                                     &s.udp_header_errors, &s.udp_checksum_errors, &s.icmp_good, &s.icmp_bad}) {
        packets += c->packets[d];
        bytes += c->bytes[d];
    }
    // These are packet counts without a byte counterpart, so the byte sum does not include them.
    packets += s.tcp.invalid_rst[d] + s.tcp.invalid_syn[d];
    // Filtered resends are kept as single values instead of a pair, and they count as sent
    // traffic.
    if (d == 0) {
        packets += s.tcp.filtered_resend_packets;
        bytes += s.tcp.filtered_resend_bytes;
    }
}

// Subtraction that stops at zero: a counter never wraps to a huge value when
// the layers above counted a packet the lower ones did not.
uint64_t minus(uint64_t value, uint64_t taken)
{
    return value - std::min(value, taken);
}

// The packets the layers above IP accounted for leave the IP and Ethernet
// totals of the interval, so that the new interval starts from what is not
// counted above.
void take_out_upper_layers(protocol_stats& s)
{
    for (int d = 0; d < 2; ++d) {
        uint64_t upper_p, upper_b;
        upper_layer_sums(s, d, upper_p, upper_b);
        const uint64_t all4_p =
            s.ipv4_good.packets[d] + s.ipv4_bad_options.packets[d] + s.ipv4_header_errors.packets[d];
        const uint64_t all4_b = s.ipv4_good.bytes[d] + s.ipv4_bad_options.bytes[d] + s.ipv4_header_errors.bytes[d];
        // The upper counters do not tell IPv4 from IPv6, so IPv4 absorbs as much as it can and
        // IPv6 takes the rest. With 100 upper packets, 70 IPv4 packets, all good, and 50 good IPv6
        // packets, x is 70, IPv4 drops to 0 and IPv6 to 50 - 30 = 20.
        const uint64_t x = std::min(all4_p, upper_p);
        const uint64_t y = std::min(all4_b, upper_b);
        // Must be taken before the next line changes the packet count it compares. When the good
        // packets are used up exactly, their bytes are set to zero too, whatever the byte sums
        // say.
        const bool all_good = x == s.ipv4_good.packets[d];
        s.ipv4_good.packets[d] = minus(s.ipv4_good.packets[d], x);
        s.ipv4_good.bytes[d] = all_good ? 0 : minus(s.ipv4_good.bytes[d], y);
        s.ipv6_good.packets[d] = minus(s.ipv6_good.packets[d], upper_p - x);
        // Reads the packet count already reduced above, so that no bytes remain where no packets
        // do.
        s.ipv6_good.bytes[d] = s.ipv6_good.packets[d] == 0 ? 0 : minus(s.ipv6_good.bytes[d], upper_b - y);
        // Ethernet also carried ARP and the unknown EtherTypes, so they leave its total along with
        // the upper layers. For 100 frames with 5 ARP, 80 upper and 3 unknown, 100 - 88 = 12
        // remain. Ignored ARP packets have no byte count and lower the packets only.
        uint64_t lower_p = s.arp_good.packets[d] + s.arp_errors.packets[d] + s.arp_ignored[d] + upper_p;
        uint64_t lower_b = s.arp_good.bytes[d] + s.arp_errors.bytes[d] + upper_b;
        for (const auto& [k, c] : s.unknown_ether) {
            lower_p += c.packets[d];
            lower_b += c.bytes[d];
        }
        s.eth_total.packets[d] = minus(s.eth_total.packets[d], lower_p);
        s.eth_total.bytes[d] = s.eth_total.packets[d] == 0 ? 0 : minus(s.eth_total.bytes[d], lower_b);
    }
}

}  // namespace

void port_stats_update(protocol_stats& s, bool keep)
{
    if (!keep) {
        s.eth_total = s.eth_header_errors = {};
        s.ipv4_good = s.ipv4_bad_options = s.ipv4_header_errors = s.ipv4_fragments = {};
        s.ipv4_fragment_timeouts[0] = s.ipv4_fragment_timeouts[1] = 0;
        s.ipv4_fragments_ignored = s.ipv4_reassembled = {};
        s.ipv6_good = s.ipv6_bad_options = s.ipv6_header_errors = s.ipv6_fragments = {};
        s.ipv6_fragment_timeouts[0] = s.ipv6_fragment_timeouts[1] = 0;
        s.ipv6_fragments_ignored = s.ipv6_reassembled = {};
    } else {
        // Has to run before the clears below, because it reads the ARP, ICMP, UDP, TCP and
        // unknown-type counters they erase. IP errors, bad options and fragment counters keep
        // their values on this path.
        take_out_upper_layers(s);
    }
    s.arp_good = s.arp_errors = {};
    s.arp_ignored[0] = s.arp_ignored[1] = 0;
    s.unknown_ether.clear();
    s.icmp_good = s.icmp_bad = {};
    s.udp_good = s.udp_header_errors = s.udp_checksum_errors = {};
    // Sessions still open carry over: with 3 active ones the new interval starts with a total of 3
    // and a peak of 3.
    s.udp_total_sessions = s.udp_peak_sessions = s.udp_active_sessions;
    // Resets the segment counters as a whole. The session counters are separate members of s and
    // are handled one by one below.
    s.tcp = {};
    s.tcp_ignored_syn[0] = s.tcp_ignored_syn[1] = 0;
    s.tcp_failed_attempts[0] = s.tcp_failed_attempts[1] = 0;
    // Removes the ended sessions from the total, and must come before the next line zeroes their
    // counts. A total of 10 with 4 orderly, 1 abortive and 2 timed-out releases leaves 3.
    s.tcp_total_sessions -= s.tcp_orderly_releases + s.tcp_abortive_releases + s.tcp_timeouted_sessions;
    s.tcp_orderly_releases = s.tcp_abortive_releases = s.tcp_timeouted_sessions = 0;
    // The peak restarts from the sessions open now, whereas the half-open peak restarts from zero.
    // The active and half-open counts themselves are left alone, as they describe the present
    // state.
    s.tcp_peak_sessions = uint32_t(s.tcp_active_sessions);
    s.tcp_peak_half_open_sessions = 0;
    s.unknown_ipv4.clear();
    s.unknown_ipv6.clear();
    s.rtp_packets = s.rtcp_packets = {};
}
