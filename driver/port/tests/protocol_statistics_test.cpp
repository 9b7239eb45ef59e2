// protocol_statistics_test.cpp: a port's protocol statistics printed through
// the command road ("ns" of the port's analysis layer) and cleared for a new
// interval ("nsclear") or reset at connect, with tables of known counts.
#include <gtest/gtest.h>

#include <string>

#include "common/trace/tracer.h"
#include "driver/common/protocol_stats.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/port/tests/command_fixture.h"
#include "driver/port/tests/ports_fixture.h"

namespace {

using ports_test::ports_driver;

// Counts that are whole thousands of bytes per packet, so that a table can
// give packets only.
traffic_counter counts(uint64_t sent, uint64_t received)
{
    // Index 0 is the sent direction and index 1 the received one, here and in the two-element
    // counters the tests below fill. counts(2, 0) gives 2 packets and 2,000 bytes sent and nothing
    // received.
    traffic_counter c;
    c.packets[0] = sent;
    c.packets[1] = received;
    c.bytes[0] = sent * 1000;
    c.bytes[1] = received * 1000;
    return c;
}

// The heading ends in a blank line and has no line feed in front, which is the form an "ns" reply
// starts with. header() reuses everything from column 28 on, so the column titles are spelled once
// for these sections.
const std::string ethernet_header =
    "Ethernet statistics                sent        rcvd       bytes sent       bytes rcvd\n\n";

// Builds the heading of one of the other sections, with the line feed that separates it from the
// section before. The title must not exceed 28 characters, because the subtraction is unsigned and
// would wrap to a huge count. "TCP statistics" has 14, so 14 spaces follow.
std::string header(const std::string& title)
{
    // Titles take 28 columns.
    return "\n" + title + std::string(28 - title.size(), ' ') + ethernet_header.substr(28);
}

// Trace sink that joins the written pieces into one string, so a test can compare the whole
// printout however many writes it was made of. The flag of write() is ignored and flush() has
// nothing to do, since text is up to date after each write.
class captured final : public cl::trace_base {
public:
    void write(std::string_view t, bool) override { text.append(t); }
    void flush(bool) override {}
    std::string text;
};

// Prints into a tracer of its own, so no other trace output can mix with the text. The sink is
// taken off again before both locals go out of scope, and it is declared first so that it outlives
// the tracer that refers to it.
std::string printed(const protocol_stats& s, bool all)
{
    captured sink;
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    print_protocol_statistics(s, &out, all);
    cl::tracer_remove(&out, &sink);
    return sink.text;
}

// The same arrangement as printed(), for the TCP section alone. With blank set, a printed section
// ends in one more line feed; a section that is not printed stays an empty string either way.
std::string printed_tcp(const tcp_segment_stats& s, bool blank)
{
    captured sink;
    cl::tracer out;
    cl::tracer_add(&out, &sink);
    print_tcp_statistics(s, &out, blank);
    cl::tracer_remove(&out, &sink);
    return sink.text;
}

// A started driver with one LAN port whose chain (built by a first frame)
// holds the analysis layer; commands go to that port.
class stats_port {
public:
    // The port is looked up first and the frame sent afterwards, as the chain does not exist until
    // that frame has passed. Fatal assertions cannot be used in a constructor, so a failure is
    // only recorded here and each test asks ready() before it goes on.
    stats_port()
    {
        d.add(ndis_test::ethernet());
        port = ports_test::lan_port();
        EXPECT_TRUE(d.adapters[0]->protocol_send({{ports_test::outbound({8, 8, 8, 8})}}));
    }
    // Hands out the live counters of the analysis layer, not a copy: a test writes them directly
    // and sees what a command did to them. It follows both pointers unchecked, so ready() has to
    // be true first.
    protocol_stats& stats() { return port->chain->analyze->stats; }
    bool ready() const { return port->chain && port->chain->analyze; }
    // Puts the chain's number in front of the line, which picks the port: for chain 3, "ns" is
    // sent as "3 ns". The request must be complete when send() returns, because the reply is read
    // straight after it.
    std::string command(const std::string& line)
    {
        const std::string numbered = std::to_string(port->chain->number) + " " + line;
        command_test::text_request r(command_test::wide(numbered), 0x10000);
        r.send();
        EXPECT_TRUE(r.irp.completed) << line;
        return r.reply();
    }

    ports_driver d;
    // Borrowed from the driver above; this class does not delete it.
    ndis_client* port = nullptr;
};

}  // namespace

TEST(protocol_statistics, ns_of_a_port_with_nothing_but_ethernet_traffic)
{
    stats_port p;
    ASSERT_TRUE(p.ready());
    protocol_stats& s = p.stats();
    // Clears whatever the frame that built the chain has already counted, so the exact text below
    // depends only on the values set here.
    s = {};
    s.eth_total.packets[0] = 1200;
    s.eth_total.packets[1] = 20;
    // Seven digits, to show the thousands separators. Bytes are set apart from packets here
    // because counts() would tie them together.
    s.eth_total.bytes[0] = 1234567;
    s.eth_total.bytes[1] = 2000;
    s.eth_header_errors.packets[0] = 1;
    s.eth_header_errors.bytes[0] = 60;
    // The dispatcher drops the reply's leading line feed.
    EXPECT_EQ(p.command("ns"), ethernet_header +
                                   "  Total packets                   1,200          20        1,234,567            2,000\n"
                                   "  Header errors                       1           0               60                0\n"
                                   "\n");
    // Both names give the same text. As this prints the counters again, it also shows that
    // printing leaves them unchanged.
    EXPECT_EQ(p.command("netstat"), p.command("ns"));
}

TEST(protocol_statistics, sections_and_lines_by_their_counts)
{
    // Each lambda captures nothing and so converts to a plain function pointer. The present texts
    // must occur in the printout and the absent ones must not; whole sections in present also pin
    // the order of their lines.
    struct row {
        const char* name;
        void (*fill)(protocol_stats&);
        std::vector<std::string> present, absent;
    } rows[] = {
        {"IPv4 header errors join the Ethernet total",
         [](protocol_stats& s) {
             // The Ethernet total of 2 is printed as 3, since the IPv4 header error is added for
             // the printout: 2 + 1 packets and 2,000 + 1,000 bytes.
             s.eth_total = counts(2, 0);
             s.ipv4_header_errors = counts(1, 0);
             s.ipv4_good = counts(1, 0);
             // A packet count without bytes, so its line ends after the two packet columns. Only
             // the received side is set, yet the line appears with a 0 for sent.
             s.ipv4_fragment_timeouts[1] = 4;
         },
         {"  Total packets                       3           0            3,000                0\n",
          header("IPv4 statistics") + "  Good packets                        1           0            1,000                0\n"
                                      "  Fragment timeouts                   0           4\n"
                                      "  Header errors                       1           0            1,000                0\n\n"},
         {"IPv6 statistics", "Bad options", "Fragments ignored", "Packets reassembled"}},
        {"UDP without active sessions: total always, active left out",
         [](protocol_stats& s) {
             s.udp_good = counts(0, 2);
             s.udp_total_sessions = 7;
             // The active count stays 0 and its line is left out, while total and peak are
             // printed.
             s.udp_peak_sessions = 2;
         },
         {header("UDP statistics") + "  Good packets                        0           2                0            2,000\n"
                                     "\n"
                                     "  Total sessions                      7\n"
                                     "  Peak sessions                       2\n\n"},
         {"Active sessions"}},
        {"ARP ignored packets alone open the section",
         [](protocol_stats& s) { s.arp_ignored[1] = 3; },
         {header("ARP statistics") + "  Good packets                        0           0                0                0\n"
                                     "  Ignored packets                     0           3\n\n"},
         {"Errors"}},
        {"ICMP bad packets",
         [](protocol_stats& s) { s.icmp_bad = counts(1, 0); },
         {header("ICMP statistics") + "  Good packets                        0           0                0                0\n"
                                      "  Bad packets                         1           0            1,000                0\n\n"},
         {}},
        {"RTP with sources",
         [](protocol_stats& s) {
             // RTCP alone opens the section, and the RTP line is then printed too, with zeros.
             s.rtcp_packets = counts(0, 1);
             s.rtp_sources = 2;
         },
         {header("RTP statistics") + "  RTP Packets                         0           0                0                0\n"
                                     "  RTCP Packets                        0           1                0            1,000\n"
                                     "  Sources                             2\n\n"},
         {}},
        {"TCP sessions and segments",
         [](protocol_stats& s) {
             s.tcp.good = counts(100, 50);
             s.tcp.data = counts(100, 0);
             // The percent line sets resent against data in the same direction: 5 of 100 packets
             // and 5,000 of 100,000 bytes, both 5.000%. The received side has no data segments and
             // must print 0.000% although its divisor is 0.
             s.tcp.resent = counts(5, 0);
             s.tcp.invalid_syn[1] = 1;
             // A byte quantity without packets: it is printed in the byte columns and leaves the
             // packet columns blank.
             s.tcp.used_sequence_space[0] = 123456;
             s.tcp_total_sessions = 9;
             s.tcp_active_sessions = 2;
             s.tcp_failed_attempts[0] = 1;
             // This counter is signed, and a negative value has to appear as -1 and not as a huge
             // unsigned number.
             s.tcp_ignored_syn[1] = -1;
             s.tcp_peak_sessions = 3;
         },
         {header("TCP statistics") +
              "  Good segments                     100          50          100,000           50,000\n"
              "  Invalid SYN segments                0           1\n"
              "  Data segments                     100           0          100,000                0\n"
              "  Used sequence space                                        123,456                0\n"
              "  Resent segments                     5           0            5,000                0\n"
              "    in percent                   5.000%      0.000%           5.000%           0.000%\n"
              "\n"
              "  Total sessions                      9\n"
              "  Active sessions                     2\n"
              "  Failed connection attempts          1           0\n"
              "  Ignored SYN segments                0          -1\n"
              "  Peak sessions                       3\n\n"},
         {"Duplicate ACKs", "Half-open", "Filtered resends", "Orderly"}},
        {"a TCP section without resent segments has no percent line",
         [](protocol_stats& s) { s.tcp.good = counts(1, 1); },
         {"  Good segments                       1           1            1,000            1,000\n\n"
          "  Total sessions                      0\n\n"},
         {"in percent", "Resent segments"}},
    };
    for (const row& r : rows) {
        // A fresh object for each row: the expected texts rely on every counter a row does not set
        // being zero, and nothing may carry over from the row before.
        protocol_stats s;
        r.fill(s);
        const std::string text = printed(s, true);
        for (const std::string& part : r.present)
            EXPECT_NE(text.find(part), std::string::npos) << r.name << "\n" << part << "\n---\n" << text;
        for (const std::string& part : r.absent)
            EXPECT_EQ(text.find(part), std::string::npos) << r.name << ": " << part << "\n" << text;
    }
}

TEST(protocol_statistics, the_all_flag_adds_the_protocol_tables)
{
    protocol_stats s;
    s.eth_total = counts(4, 0);
    // Keys of the two tables are printed differently: the EtherType in hex, as 0x88cc, and the IP
    // protocol in decimal, as 47.
    s.unknown_ether[0x88cc] = counts(1, 0);
    s.ipv4_good = counts(2, 0);
    s.unknown_ipv4[47] = counts(2, 0);
    const std::string all = printed(s, true), some = printed(s, false);
    EXPECT_NE(all.find("  Protocol 0x88cc"), std::string::npos) << all;
    EXPECT_NE(all.find("  Protocol 47"), std::string::npos) << all;
    // Searching for the bare word covers both tables at once. The IPv4 section itself must still
    // be there, so the flag removes the table lines only.
    EXPECT_EQ(some.find("Protocol"), std::string::npos) << some;
    EXPECT_NE(some.find("IPv4 statistics"), std::string::npos) << some;
}

TEST(protocol_statistics, the_tcp_printout_alone)
{
    tcp_segment_stats t;
    EXPECT_EQ(printed_tcp(t, true), "");   // nothing seen: nothing written
    t.data = counts(40, 100);
    // Duplicate ACKs are set against the data of the opposite direction, which they acknowledge.
    // The 2 sent ones belong to 100 received data segments, 2.000%, and the 4 received ones to 40
    // sent, 10.000%. Dividing within one direction would give 5% and 4%.
    t.duplicate_acks[0] = 2;
    t.duplicate_acks[1] = 4;
    EXPECT_EQ(printed_tcp(t, true), "");   // data alone opens no section
    // Filtered resends have one packet and one byte count with no direction, so the line fills
    // only the sent columns. A count here is enough to open the section, with good segments still
    // at zero.
    t.filtered_resend_packets = 3;
    t.filtered_resend_bytes = 4500;
    const std::string head = "TCP statistics                     sent        rcvd       bytes sent       bytes rcvd\n";
    const std::string body =
        "  Good segments                       0           0                0                0\n"
        "  Filtered resends                    3                        4,500\n"
        "  Data segments                      40         100           40,000          100,000\n"
        "  Duplicate ACKs                      2           4\n"
        "    in percent                   2.000%     10.000%           0.000%           0.000%\n";
    EXPECT_EQ(printed_tcp(t, true), head + body + "\n");
    // Without the flag the text ends right after the last line. In both forms there is no line
    // feed in front, unlike the heading that header() builds.
    EXPECT_EQ(printed_tcp(t, false), head + body);
}

// "nsclear" takes the packets the layers above IP counted out of the IP and
// Ethernet totals and starts a new interval; sessions stay.
TEST(protocol_statistics, nsclear_starts_a_new_interval_from_known_counts)
{
    stats_port p;
    ASSERT_TRUE(p.ready());
    protocol_stats& s = p.stats();
    s = {};
    s.eth_total = counts(100, 50);
    s.eth_header_errors = counts(1, 1);
    s.unknown_ether[0x88cc] = counts(3, 1);
    s.ipv4_good = counts(70, 30);
    s.ipv4_header_errors = counts(0, 2);
    s.ipv4_fragments = counts(4, 0);
    s.unknown_ipv4[47] = counts(5, 3);
    s.ipv6_good = counts(2, 8);
    s.unknown_ipv6[58] = counts(0, 4);
    s.tcp.good = counts(30, 15);
    s.udp_good = counts(20, 10);
    s.icmp_good = counts(5, 2);
    s.arp_good = counts(10, 5);
    s.udp_total_sessions = 10;
    s.udp_active_sessions = 3;
    s.udp_peak_sessions = 5;
    s.tcp_total_sessions = 20;
    s.tcp_orderly_releases = 4;
    s.tcp_abortive_releases = 2;
    s.tcp_timeouted_sessions = 1;
    s.tcp_active_sessions = 6;
    s.tcp_half_open_sessions = 2;
    s.tcp_peak_half_open_sessions = 3;
    s.tcp_ignored_syn[0] = 1;
    s.tcp_failed_attempts[1] = 1;
    s.rtp_packets = counts(1, 1);
    s.rtp_sources = 2;
    // The command answers with empty text, so its effect has to be read from the counters.
    EXPECT_EQ(p.command("nsclear"), "");

    struct row {
        const char* name;
        // A reference into the port's live counters, so the checks read the values left by the
        // command.
        const traffic_counter& c;
        uint64_t packets_sent, packets_received, bytes_sent, bytes_received;
    } rows[] = {
        // Sent: 60 packets above IP, of 70 good IPv4 ones.
        // Received: 34 above IP, 32 of them IPv4 (all its good ones).
        {"ipv4 good", s.ipv4_good, 10, 0, 10'000, 0},
        {"ipv6 good", s.ipv6_good, 2, 6, 2'000, 6'000},
        // Less ARP, the EtherType table and the packets above IP.
        {"ethernet total", s.eth_total, 27, 10, 27'000, 10'000},
        {"ethernet header errors", s.eth_header_errors, 1, 1, 1'000, 1'000},
        {"ipv4 header errors", s.ipv4_header_errors, 0, 2, 0, 2'000},
        {"ipv4 fragments", s.ipv4_fragments, 4, 0, 4'000, 0},
        {"arp", s.arp_good, 0, 0, 0, 0},
        {"icmp", s.icmp_good, 0, 0, 0, 0},
        {"udp", s.udp_good, 0, 0, 0, 0},
        {"tcp good", s.tcp.good, 0, 0, 0, 0},
        {"rtp", s.rtp_packets, 0, 0, 0, 0},
    };
    // The Ethernet row shows the whole sum. Sent, 100 - 10 ARP - 3 of the EtherType table - 60
    // above IP leaves 27; received, 50 - 5 - 1 - 34 leaves 10. The RTP packet is not taken off in
    // addition. Header errors and fragments keep their counts, and bytes follow the same sums.
    for (const row& r : rows) {
        EXPECT_EQ(r.c.packets[0], r.packets_sent) << r.name;
        EXPECT_EQ(r.c.packets[1], r.packets_received) << r.name;
        EXPECT_EQ(r.c.bytes[0], r.bytes_sent) << r.name;
        EXPECT_EQ(r.c.bytes[1], r.bytes_received) << r.name;
    }
    EXPECT_TRUE(s.unknown_ether.empty());
    EXPECT_TRUE(s.unknown_ipv4.empty());
    EXPECT_TRUE(s.unknown_ipv6.empty());
    // Of the UDP sessions only the 3 active ones remain, and they become both the new total and
    // the new peak.
    EXPECT_EQ(s.udp_total_sessions, 3u);
    EXPECT_EQ(s.udp_peak_sessions, 3u);
    EXPECT_EQ(s.udp_active_sessions, 3u);
    // The sessions that have ended leave the TCP total: 20 - 4 orderly - 2 abortive - 1 timed out
    // is 13. The three counters of ended sessions then start again at 0, so the same sessions are
    // not taken off twice.
    EXPECT_EQ(s.tcp_total_sessions, 13);
    EXPECT_EQ(s.tcp_orderly_releases + s.tcp_abortive_releases + s.tcp_timeouted_sessions, 0);
    EXPECT_EQ(s.tcp_active_sessions, 6);
    EXPECT_EQ(s.tcp_half_open_sessions, 2);
    // The peak starts at the 6 sessions now active, although no peak was set before. The half-open
    // peak starts at 0 instead, even with 2 sessions half open.
    EXPECT_EQ(s.tcp_peak_sessions, 6u);
    EXPECT_EQ(s.tcp_peak_half_open_sessions, 0u);
    EXPECT_EQ(s.tcp_ignored_syn[0], 0);
    EXPECT_EQ(s.tcp_failed_attempts[1], 0);
    EXPECT_EQ(s.rtp_sources, 2u);
}

TEST(protocol_statistics, a_reset_without_open_sessions_leaves_only_the_ethernet_lines)
{
    protocol_stats s;
    s.eth_total = counts(9, 9);
    s.eth_header_errors = counts(1, 0);
    s.ipv4_good = counts(5, 5);
    s.ipv6_good = counts(1, 1);
    s.ipv6_reassembled = counts(1, 0);
    s.arp_good = counts(1, 1);
    s.icmp_good = counts(1, 1);
    s.udp_good = counts(1, 1);
    s.udp_total_sessions = 4;
    s.tcp.good = counts(2, 2);
    s.tcp_total_sessions = 3;
    s.tcp_orderly_releases = 3;
    s.rtp_packets = counts(1, 0);
    s.unknown_ether[0x88cc] = counts(1, 0);
    // With false the counters are cleared, not reduced. Taking ARP, the EtherType table and the
    // packets above IP off the 9 sent would leave 9 - 1 - 1 - 4 = 3, but the total printed below
    // is 0.
    port_stats_update(s, false);
    // Printed directly and not through a command, so the leading line feed is still there. The
    // Ethernet heading and total appear even with nothing counted; the other sections vanish.
    EXPECT_EQ(printed(s, true),
              "\n" + ethernet_header +
                  "  Total packets                       0           0                0                0\n\n");
    EXPECT_EQ(s.udp_total_sessions, 0u);
    EXPECT_EQ(s.tcp_total_sessions, 0);
}

// A packet whose header parse fails is counted on its port under the header
// that failed: a TCP header under "TCP statistics", never under UDP.
TEST(protocol_statistics, a_failed_parse_counts_under_the_header_that_failed)
{
    stats_port p;
    ASSERT_TRUE(p.ready());
    // A pointer to member names a counter lying directly in protocol_stats. The TCP one sits
    // inside the nested tcp member, which such a pointer cannot reach, so that row holds nullptr
    // and sets the tcp flag.
    struct row {
        const char* what;
        uint8_t version_ihl, protocol;
        uint16_t ip_total;   // the frame ends with the IP packet
        traffic_counter protocol_stats::*counter;
        bool tcp;
    } rows[] = {
        // TCP data offset 0: the payload byte under it is 4.
        {"TCP", 0x45, 6, 60, nullptr, true},
        {"UDP", 0x45, 17, 24, &protocol_stats::udp_header_errors, false},
        {"ICMP", 0x45, 1, 22, &protocol_stats::icmp_bad, false},
        {"IPv4", 0x55, 17, 60, &protocol_stats::ipv4_header_errors, false},
    };
    for (const row& r : rows) {
        ndis::frame f = ports_test::outbound({8, 8, 8, 8});
        // Offset 14 is the start of the IP header behind the Ethernet header. The total length is
        // written high byte first, and the frame is then cut or extended to match it, so frame and
        // header agree on the length.
        f[14] = r.version_ihl;
        f[14 + 9] = r.protocol;
        f[14 + 2] = uint8_t(r.ip_total >> 8);
        f[14 + 3] = uint8_t(r.ip_total);
        f.resize(14 + r.ip_total);
        // A copy, since the reference taken after the send shows the live counters. The rows share
        // one port without clearing it, so only differences are compared.
        const protocol_stats before = p.stats();
        ASSERT_TRUE(p.d.adapters[0]->protocol_send({{f}})) << r.what;
        const protocol_stats& after = p.stats();
        // The conditional also keeps the null member pointer of the TCP row from being applied.
        const traffic_counter& hit = r.tcp ? after.tcp.header_errors : after.*r.counter;
        const traffic_counter& was = r.tcp ? before.tcp.header_errors : before.*r.counter;
        EXPECT_EQ(hit.packets[0], was.packets[0] + 1) << r.what;
        // Bytes are counted from the IP header on: the UDP row adds 24, not the 38 bytes of the
        // whole frame.
        EXPECT_EQ(hit.bytes[0], was.bytes[0] + r.ip_total) << r.what;
        // The UDP row is left out because its own counter has just grown. The IPv4 row carries
        // protocol 17, so it also shows that a broken IP header is not counted as a broken UDP
        // one.
        if (r.counter != &protocol_stats::udp_header_errors) {
            EXPECT_EQ(after.udp_header_errors.packets[0], before.udp_header_errors.packets[0]) << r.what;
        }
    }
}
