// nthost_global_commands_test.cpp: the commands without a port from
// outside, with the LAN port a route record makes: scripts/run starts nthost
// with its simulated Ethernet adapter, the frame tool sends the route and
// frames, and kez shows the packet counters, the port and statistics
// listings, the adapter information and the port's protocol statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/tests/run_fixture.h"

namespace {

using namespace host_test;

// One UDP frame from the port's address (192.168.1.10 on the adapter's MAC)
// to 8.8.8.8 behind the route's router, 60 bytes in all.
std::vector<uint8_t> outbound_frame()
{
    std::vector<uint8_t> f = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x4B, 0x56, 0x4C, 0x01, 0x08, 0x00,
                              0x45, 0,    0,    46,   0,    1,    0,    0,    64,   17,   0,    0,    192,  168,
                              1,    10,   8,    8,    8,    8,    0x9C, 0x40, 0x01, 0xBB, 0,    26,   0,    0};
    f.resize(60, 0x5A);
    return f;
}

}  // namespace

TEST(scripts_run_global_commands, counters_listings_and_statistics_of_a_route_made_port)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;

    // Before any port: the adapter is listed without connections.
    EXPECT_EQ(kez_says("ports -json"), "no ports currently open.\n");
    std::string adapters = kez_says("adapter_info -json");
    EXPECT_EQ(adapters.rfind("[{", 0), 0u) << adapters;
    EXPECT_NE(adapters.find("\"Connections\":[]"), std::string::npos) << adapters;

    EXPECT_EQ(kez_says("gset global_counters 1"), "global_counters = 1\n");
    pinger_off();
    ASSERT_EQ(run({ndisframe, "route", "0001"}).code, 0);
    ASSERT_EQ(host.inject({outbound_frame()}, true), 0);

    // Counting is on: no warning; the frame went in at the port and out at
    // the adapter.
    const std::string pcnt = kez_says("pcnt");
    EXPECT_EQ(pcnt.rfind("tx packets: in=1, out=1; diff=0\nrx packets: in=0, out=0; diff=0\n", 0), 0u) << pcnt;
    EXPECT_EQ(count_of(pcnt, "\n"), 5u) << pcnt;

    const std::string ports = kez_says("ports -json");
    EXPECT_EQ(ports.rfind("[{\"port\":0,\"type\":\"LAN\",\"ts_state\":\"shape\",\"is_port_open\":true,", 0), 0u)
        << ports;
    EXPECT_EQ(count_of(ports, "{\"port\":"), 1u) << ports;
    for (const char* part : {"\"interface_mac\":\"02:00:4b:56:4c:01\"", "\"ip\":\"192.168.1.10\"",
                             "\"subnet\":\"255.255.255.0\"", "\"router_ip\":\"192.168.1.1\"",
                             "\"router_mac\":\"02:00:00:00:00:01\"", "\"port_nb\":0,"})
        EXPECT_NE(ports.find(part), std::string::npos) << part << "\n" << ports;

    const std::string stats = kez_says("port_stats -json");
    EXPECT_EQ(stats.rfind("[{\"port\":0,\"type\":\"LAN\",", 0), 0u) << stats;
    EXPECT_EQ(stats.find("port_nb"), std::string::npos) << stats;
    const std::string infos = kez_says("stat_infos");
    EXPECT_EQ(infos.rfind("[{\"size\":2328,", 0), 0u) << infos;
    EXPECT_EQ(count_of(infos, "{\"size\":"), 1u) << infos;

    adapters = kez_says("adapter_info -json -inuse");
    EXPECT_NE(adapters.find("\"Connections\":[{\"Routed\":\"true\",\"Traffic Shaping\":\"shape\",\"Ifindex\":\"0x7\","
                            "\"IPv6\":\"false\",\"IP Addr\":\"192.168.1.10\",\"Subnet Mask\":\"255.255.255.0\","
                            "\"Router MAC\":\"02:00:00:00:00:01\",\"Router IP\":\"192.168.1.1\","
                            "\"Conn Name\":\"Simulated Ethernet Adapter\",\"UPnP Medium\":0,\"UPnP link up\":\"false\"}]}]"),
              std::string::npos)
        << adapters;
    const std::string text = kez_says("adapter_info");
    EXPECT_EQ(text.rfind("Adapter 0\n", 0), 0u) << text;
    EXPECT_NE(text.find("IP Addr=192.168.1.10"), std::string::npos) << text;

    // The port's protocol statistics: the frame is in, a new interval
    // starts empty.
    const std::string ns = kez_says("0 ns");
    EXPECT_EQ(ns.rfind("Ethernet statistics ", 0), 0u) << ns;
    EXPECT_NE(ns.find("  Total packets                       1           0"), std::string::npos) << ns;
    EXPECT_NE(ns.find("UDP statistics"), std::string::npos) << ns;
    EXPECT_EQ(kez_says("0 nsclear"), "");
    const std::string cleared = kez_says("0 ns");
    EXPECT_NE(cleared.find("  Total packets                       0           0"), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("UDP statistics"), std::string::npos) << cleared;
}
