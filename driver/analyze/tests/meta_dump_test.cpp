// meta_dump_test.cpp: the metadata dump lines: the UDP and TCP connection
// lines with an anonymised local address, packet and end lines, the anonymiser's
// eviction and wrap-around, and connection numbers that never repeat when
// several ports create connections at once.
#include "driver/analyze/tests/analyze_fixture.h"

#include <set>
#include <thread>

#include "driver/analyze/meta_dump.h"
#include "driver/analyze/tests/dns_message.h"

namespace analyze_test {
namespace {

using namespace packet_test;

class meta_dump : public analyze_fixture {
protected:
    meta_dump()
    {
        dump_sink.emplace(&dump_text);
        cl::tracer_add(&dump_list, &*dump_sink);
        set_meta_dump_output(&dump_list);
        meta_dump_reset_header();
    }
    ~meta_dump() override
    {
        set_meta_dump_output(nullptr);
        cl::tracer_remove(&dump_list, &*dump_sink);
    }
    std::string dump_text;
    std::optional<cl::string_trace> dump_sink;
    cl::tracer dump_list;
};

TEST_F(meta_dump, a_udp_flow_writes_header_connection_packet_and_end_lines)
{
    connect();
    the_analysis_vars().dump_meta = true;
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(12, 0)));
    receive(udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5000, bytes(30, 0)));
    ASSERT_EQ(dump_text.rfind("\n:=S ", 0), 0u) << dump_text;
    const size_t con = dump_text.find("\n:=U");
    ASSERT_NE(con, std::string::npos) << dump_text;
    const std::string rest = dump_text.substr(con + 1);
    const std::string id = rest.substr(2, rest.find(' ') - 2);   // "U<n>="
    EXPECT_EQ(id.back(), '=');
    EXPECT_NE(rest.find(" udp_10.0.0.1:5000_1.2.3.4:4000 "), std::string::npos) << rest;
    EXPECT_NE(rest.find(" 0 0 0 unknown "), std::string::npos) << rest;
    EXPECT_NE(rest.find("\n:=tx " + id + " 28 12 "), std::string::npos) << rest;
    EXPECT_NE(rest.find("\n:=rx " + id + " 28 30 "), std::string::npos) << rest;
    udp_con* c = layer.udp.begin()->second;
    layer.udp.clear();
    udp_con_release(c);
    EXPECT_NE(dump_text.find("\n:=" + id + " X "), std::string::npos) << dump_text;
}

// A TCP segment with options and payload, checksums filled.
bytes tcp_segment(std::initializer_list<uint8_t> src, uint16_t sport, std::initializer_list<uint8_t> dst,
                  uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, const bytes& options = {},
                  size_t payload = 0)
{
    bytes t = packet_test::tcp_header(sport, dport, seq, ack, flags, 65535, options);
    t.resize(t.size() + payload, 'x');
    bytes f = packet_test::ethernet(0x0800, packet_test::ipv4(6, t, src, dst));
    fix_ipv4_checksum(f);
    fix_transport_checksum(f);
    return f;
}

// The rest of the first line that begins with "prefix" and ends with
// "suffix"; "none" when there is none.
std::string line_with(const std::string& text, const std::string& prefix, const std::string& suffix = "")
{
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + suffix.size() &&
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
            return line.substr(prefix.size());
        at = end + 1;
    }
    return "none";
}

// A TCP connection: its line at the SYN that creates it (the remote side
// has announced no MSS yet), packet lines with the URG/PSH digit, no second
// connection line while nothing changed, the end line at the reset.
TEST_F(meta_dump, a_tcp_connection_writes_its_line_packet_lines_and_end_line)
{
    connect();
    the_analysis_vars().dump_meta = true;
    const bytes mss_1400 = {2, 4, 0x05, 0x78};
    const bytes mss_1380 = {2, 4, 0x05, 0x64};
    send(tcp_segment({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 80, 1000, 0, 0xC2, mss_1400));   // SYN, ECE, CWR
    receive(tcp_segment({1, 2, 3, 4}, 80, {192, 168, 1, 10}, 5000, 7000, 1001, 0x52, mss_1380));   // SYN-ACK, ECE
    send(tcp_segment({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 80, 1001, 7001, 0x18, {}, 100));   // PSH, ACK
    send(tcp_segment({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 80, 1101, 7001, 0x30, {}, 10));    // URG, ACK
    ASSERT_EQ(dump_text.rfind("\n:=S ", 0), 0u) << dump_text;
    const size_t con = dump_text.find("\n:=T");
    ASSERT_NE(con, std::string::npos) << dump_text;
    const std::string rest = dump_text.substr(con + 1);
    const std::string id = rest.substr(2, rest.find(' ') - 2);   // "T<n>="
    ASSERT_EQ(id.back(), '=') << rest;
    // Local address anonymised, remote one as it is; start time; remote MSS
    // 1460 (none announced yet), local 1400; ECN not yet on both sides;
    // no program found, no protocol data.
    const std::string fields = line_with(rest, ":=" + id + " tcp_10.0.0.1:5000_1.2.3.4:80 ");
    EXPECT_EQ(fields.substr(fields.find(' ')).rfind(" 1460 1400 0 unknown ", 0), 0u) << rest;
    EXPECT_EQ(fields.back(), '-') << fields;
    EXPECT_EQ(rest.find("\n:=" + id + " tcp_", 1), std::string::npos) << "one connection line only\n" << rest;
    // Header and payload lengths, the digit 2 x URG + PSH.
    EXPECT_NE(line_with(rest, ":=tx " + id + " 44 0 ", " 0"), "none") << rest;   // SYN
    EXPECT_NE(line_with(rest, ":=rx " + id + " 44 0 ", " 0"), "none") << rest;   // SYN-ACK
    EXPECT_NE(line_with(rest, ":=tx " + id + " 40 100 ", " 1"), "none") << rest;
    EXPECT_NE(line_with(rest, ":=tx " + id + " 40 10 ", " 2"), "none") << rest;
    receive(tcp_segment({1, 2, 3, 4}, 80, {192, 168, 1, 10}, 5000, 7001, 0, 0x04));   // RST
    EXPECT_NE(line_with(dump_text, ":=" + id + " X "), "none") << dump_text;
    // Forced, the line shows what both SYNs announced and ECN on both sides.
    dump_text.clear();
    meta_dump_tcp_con_line(layer, *layer.tcp.begin()->second, true);
    const std::string again = line_with(dump_text, ":=" + id + " tcp_10.0.0.1:5000_1.2.3.4:80 ");
    EXPECT_EQ(again.substr(again.find(' ')).rfind(" 1380 1400 1 unknown ", 0), 0u) << dump_text;
}

// A connection whose first segment came before the metadata switch went on
// has no id: its later received segments write no line (a sent one would
// look its program up and so write the connection's line).
TEST_F(meta_dump, a_tcp_connection_from_before_the_switch_writes_nothing)
{
    connect();
    send(tcp_segment({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 80, 1000, 0, 0x02));
    the_analysis_vars().dump_meta = true;
    receive(tcp_segment({1, 2, 3, 4}, 80, {192, 168, 1, 10}, 5001, 7000, 1001, 0x12));
    receive(tcp_segment({1, 2, 3, 4}, 80, {192, 168, 1, 10}, 5001, 7001, 1001, 0x18, {}, 50));
    EXPECT_EQ(dump_text, "");
}

// Names from the network cannot forge a line: a DNS name with a line end
// and a dump line of its own in it reaches the protocol data text (kez's
// table, the dumps) and the metadata line escaped; so does any protocol text
// with control bytes.
TEST_F(meta_dump, names_from_the_network_forge_no_line)
{
    connect();
    the_analysis_vars().dump_meta = true;
    the_analysis_vars().l7_detect = true;
    const std::string name = "x\n:=T1= tcp_6.6.6.6:1_6.6.6.6:2.example";
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 53, dns_message(name, false, 60)));
    receive(udp_frame({1, 2, 3, 4}, 53, {192, 168, 1, 10}, 5000, dns_message(name, true, 60)));
    udp_con& c = *layer.udp.begin()->second;
    // The text the binary table hands to kez and the dumps write.
    EXPECT_EQ(c.prot_data, "x\\010:=T1=\\032tcp_6.6.6.6:1_6.6.6.6:2.example=1.2.3.4");
    meta_dump_udp_con_line(layer, c, true);
    EXPECT_EQ(dump_text.find("\n:=T1="), std::string::npos) << dump_text;
    EXPECT_NE(dump_text.find("x\\010:=T1=\\032tcp_6.6.6.6:1_6.6.6.6:2.example=1.2.3.4\n"), std::string::npos)
        << dump_text;
    c.prot_data = "sni\r\n:=U9= udp\x1b[2J";
    meta_dump_udp_con_line(layer, c, true);
    EXPECT_EQ(dump_text.find("\n:=U9="), std::string::npos) << dump_text;
    EXPECT_NE(dump_text.find(" sni\\013\\010:=U9= udp\\027[2J\n"), std::string::npos) << dump_text;
}

TEST_F(meta_dump, the_anonymiser_keeps_substitutes_evicts_the_oldest_and_wraps)
{
    EXPECT_EQ(meta_dump_anonymize(layer, "192.168.1.10", false), "10.0.0.1");
    EXPECT_EQ(meta_dump_anonymize(layer, "fe80::1", true), "[fc00::0:2]");
    EXPECT_EQ(meta_dump_anonymize(layer, "192.168.1.10", false), "10.0.0.1");
    for (int i = 0; i < 98; ++i)
        meta_dump_anonymize(layer, "10.9.9." + std::to_string(i), false);
    EXPECT_EQ(layer.meta_map.size(), 100u);
    EXPECT_EQ(meta_dump_anonymize(layer, "192.168.1.10", false), "10.0.0.1");
    meta_dump_anonymize(layer, "172.16.0.1", false);   // the 101st address evicts the first
    EXPECT_EQ(layer.meta_map.count("192.168.1.10"), 0u);
    layer.meta_counter = 16777214;
    EXPECT_EQ(meta_dump_anonymize(layer, "172.16.0.2", false), "10.255.255.254");
    EXPECT_EQ(layer.meta_counter, 1u);
}

TEST(meta_dump_ids, connection_numbers_never_repeat_across_threads)
{
    std::vector<std::vector<uint64_t>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&g] {
            for (int i = 0; i < 10000; ++i)
                g.push_back(meta_dump_next_id());
        });
    for (auto& t : threads)
        t.join();
    std::set<uint64_t> all;
    for (const auto& g : got)
        all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), 40000u);
}

}  // namespace
}  // namespace analyze_test
