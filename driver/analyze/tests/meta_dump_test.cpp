// meta_dump_test.cpp: the metadata dump lines: the UDP connection line with
// an anonymised local address, packet and end lines, the anonymiser's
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
