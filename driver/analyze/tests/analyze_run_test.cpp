// analyze_run_test.cpp: the connection analysis from outside: scripts/run
// starts nthost with the driver on a root with one simulated Ethernet
// adapter, the frame tool sends the route record that makes its LAN port and
// injects a DNS query with its answer and UDP traffic; kez shows the
// connection listing, the protocol statistics and the binary connection
// table, and the packet and metadata dumps land in dump.txt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/analyze/tests/dns_message.h"
#include "platform/host/tests/run_fixture.h"

namespace {

using namespace host_test;

TEST(analyze_run, kez_shows_the_connections_statistics_and_binary_table_of_injected_traffic)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    pinger_off();
    const result route = run({ndisframe, "route", "0001"});
    ASSERT_EQ(route.code, 0) << route.out;
    // The flows must outlive the commands that read them, which take a
    // while each on a loaded machine: ten minutes instead of ten seconds.
    kez_says("gset udp_timeout 600000");

    const bytes dns_server = {8, 8, 8, 8}, peer = {1, 2, 3, 4};
    const bytes dns_query = analyze_test::dns_message("www.example.com", false, 3600, 0x4B56),
                dns_answer = analyze_test::dns_message("www.example.com", true, 3600, 0x4B56);
    const bytes query = udp_flow_frame(true, dns_server, 40000, 53, dns_query);
    // The first frame opens the port; the traffic follows.
    ASSERT_EQ(host.inject({query}, true), 0);
    ASSERT_NE(kez_says("ports").find("is_port_open=1"), std::string::npos);
    ASSERT_EQ(host.inject({query, udp_flow_frame(true, peer, 5000, 4000, bytes(100, 'a'))}, true), 0);
    ASSERT_EQ(host.inject({udp_flow_frame(false, dns_server, 40000, 53, dns_answer),
                           udp_flow_frame(false, peer, 5000, 4000, bytes(300, 'b'))},
                          false),
              0);

    // The listing: its title, an empty line, one row per UDP flow.
    const std::vector<std::string> cons = lines_of(kez_says("0 cons"));
    ASSERT_GE(cons.size(), 4u);
    EXPECT_EQ(cons[0].rfind("prot local", 0), 0u) << cons[0];
    EXPECT_EQ(cons[1], "");
    bool dns_row = false, peer_row = false;
    for (size_t i = 2; i < cons.size(); ++i) {
        dns_row = dns_row || cons[i].rfind("udp  192.168.1.10:40000 8.8.8.8:53 ", 0) == 0;
        peer_row = peer_row || cons[i].rfind("udp  192.168.1.10:5000  1.2.3.4:4000 ", 0) == 0;
    }
    EXPECT_TRUE(dns_row) << kez_says("0 cons");
    EXPECT_TRUE(peer_row) << kez_says("0 cons");
    EXPECT_EQ(cons.size(), 4u) << kez_says("0 cons");

    // The protocol statistics count the datagrams each way (the port's first
    // frame came before it was open): three sent, two received.
    const std::string ns = kez_says("0 ns");
    const std::string good = "  Good packets                        3           2              250              405\n";
    const size_t ipv4 = ns.find("IPv4 statistics"), udp = ns.find("UDP statistics");
    ASSERT_NE(ipv4, std::string::npos) << ns;
    ASSERT_NE(udp, std::string::npos) << ns;
    EXPECT_EQ(ns.find(good, ipv4), ns.find("\n", ns.find("\n", ipv4) + 1) + 1) << ns;
    EXPECT_NE(ns.find(good, udp), std::string::npos) << ns;
    EXPECT_NE(ns.find("  Total sessions                      2\n"), std::string::npos) << ns;
    EXPECT_EQ(ns.find("Header errors"), std::string::npos) << ns;
    EXPECT_EQ(kez_says("0 Netstat"), "unhandled command.  use 'kez help' for a help screen.\n");
    EXPECT_EQ(kez_says("0 cons -x"), "unknown option '-x'\n");

    // The binary connection table through kez: title and both flows.
    const result bin = run({kez, "-bincons"});
    EXPECT_EQ(bin.code, 0) << bin.out;
    const std::vector<std::string> table = lines_of(bin.out);
    ASSERT_EQ(table.size(), 3u) << bin.out;
    EXPECT_EQ(table[0].rfind("id prot local", 0), 0u) << table[0];
    EXPECT_NE(bin.out.find(" udp  192.168.1.10:40000 8.8.8.8:53 "), std::string::npos) << bin.out;
    EXPECT_NE(bin.out.find(" udp  192.168.1.10:5000  1.2.3.4:4000 "), std::string::npos) << bin.out;
    // The DNS flow: detected protocol 12, 77 bytes received and two queries
    // of 61 sent, and the answer as its data.
    EXPECT_NE(bin.out.find(" 8.8.8.8       12     77    122 "), std::string::npos) << bin.out;
    EXPECT_NE(bin.out.find(" www.example.com=1.2.3.4\n"), std::string::npos) << bin.out;

    EXPECT_NE(host.stop().find("nthost: driver unloaded"), std::string::npos);
}

TEST(analyze_run, the_dump_command_sends_ip_packets_and_metadata_lines_to_dump_txt)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    ASSERT_EQ(run({ndisframe, "route", "0001"}).code, 0);
    const bytes peer = {1, 2, 3, 4};
    ASSERT_EQ(host.inject({udp_flow_frame(true, peer, 5000, 4000, bytes(20, 'a'))}, true), 0);

    EXPECT_EQ(kez_says("dump ip"), "dump ip (64)\ndump data: IP packets.\n");
    ASSERT_EQ(host.inject({udp_flow_frame(true, peer, 5000, 4000, bytes(21, 'b'))}, true), 0);
    ASSERT_EQ(host.inject({udp_flow_frame(false, peer, 5000, 4000, bytes(22, 'c'))}, false), 0);
    EXPECT_EQ(kez_says("dump meta"), "dump meta (256)\ndump data: packet metadata.\n");
    ASSERT_EQ(host.inject({udp_flow_frame(true, peer, 5001, 4000, bytes(23, 'd'))}, true), 0);
    EXPECT_EQ(kez_says("dump off"), "dump off (0)\n");   // writes dump.txt out

    const std::string text = host.find_file("dump.txt");
    EXPECT_NE(text.find("tx 0: 02:00:4b:56:4c:01 to 02:00:00:00:00:01 (49), prot 0x0800"), std::string::npos) << text;
    EXPECT_NE(text.find("rx 0: 02:00:00:00:00:01 to 02:00:4b:56:4c:01 (50), prot 0x0800"), std::string::npos) << text;
    EXPECT_EQ(text.find("(48), prot 0x0800"), std::string::npos) << "the first frame came before the switch";
    // The metadata lines: the header, then the new flow with its local
    // address replaced, then its packet.
    const size_t header = text.find(":=S ");
    const size_t con = text.find(" udp_10.0.0.1:5001_1.2.3.4:4000 ");
    ASSERT_NE(header, std::string::npos) << text;
    ASSERT_NE(con, std::string::npos) << text;
    EXPECT_LT(header, con);
    // The header starts its line after an empty one, without a time stamp:
    // ":=S", the version, the port keeper's line values with the driver data
    // among them (eight), the machine's OS version and the port's counting
    // method.
    ASSERT_GE(header, 2u);
    EXPECT_TRUE(text.compare(header - 2, 2, "\n\n") == 0 || text.compare(header - 2, 2, "\r\n") == 0)
        << text.substr(header - 2, 40);
    std::vector<std::string> fields;
    {
        const std::string line = text.substr(header, text.find_first_of("\r\n", header) - header);
        for (size_t at = 0; at < line.size();) {
            const size_t blank = std::min(line.find(' ', at), line.size());
            fields.push_back(line.substr(at, blank - at));
            at = blank + 1;
        }
    }
    ASSERT_EQ(fields.size(), 12u) << text.substr(header, 120);
    EXPECT_EQ(fields[10], "10.0.19045");
    EXPECT_EQ(fields[11], "8") << "the port counts adaptively";
    EXPECT_NE(text.find(" 28 23 ", con), std::string::npos) << text;
    EXPECT_EQ(text.find("192.168.1.10:5001"), std::string::npos) << "the local address stays out of the metadata";

    EXPECT_NE(host.stop().find("nthost: driver unloaded"), std::string::npos);
}

}  // namespace
