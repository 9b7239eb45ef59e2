// budget_run_test.cpp: a budget from outside: scripts/run starts nthost with
// the driver on a root whose data.ini gives the LAN port budget 1 with a hard
// limit of 1 KiB; traffic injected through the frame tool exhausts it (traced
// once), later IP frames are dropped while ARP passes, and "reset_budget"
// lets traffic flow again. The files read back at the stop.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/tests/run_fixture.h"

namespace {

using namespace host_test;

// The section of data.ini named after the route record's router.
const char* const port_section = "Router-02-00-00-00-00-01";

// Injects frames from the protocol side and returns what reached the wire
// (the capture ends at the first `expected` frames or after 10 s).
frames through_the_port(const run_host& host, const frames& sent, size_t expected)
{
    const crossing c = host.cross(sent, true, expected, 10);
    EXPECT_TRUE(c.capturing) << c.capture_output;
    EXPECT_EQ(c.inject.code, 0) << c.inject.out;
    return c.seen;
}

}  // namespace

TEST(scripts_run_budgets, a_hard_limit_stops_ip_traffic_until_the_budget_is_reset)
{
    run_host host(std::string("[budget1]\nhard_limit=1\nvolume_limit=1\nvolume_limit_unit=0\n[") + port_section +
                  "]\nbudget=1\n");
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    EXPECT_NE(kez_says("gset traffic_stat 1").find("traffic_stat"), std::string::npos);
    // The port's pingers would send test pings from its first slot on (on
    // the wire and into the budget): none may ping.
    EXPECT_EQ(kez_says("gset ping_icmp 0"), "ping_icmp = 0\n");
    EXPECT_EQ(kez_says("gset ping_udp 0"), "ping_udp = 0\n");
    const result route = run({ndisframe, "route", "0001"});
    ASSERT_EQ(route.code, 0) << route.out;

    // 2 KB: the port opens with the first frame, its budget is bound from
    // its section, and the budget's 1 KiB is passed.
    frames traffic;
    for (uint8_t i = 0; i < 4; ++i)
        traffic.push_back(udp_frame(true, 514, i));
    // At least three pass: the third passes the limit as it goes.
    const frames first = through_the_port(host, traffic, 3);
    EXPECT_EQ(first.size(), 3u);
    const std::string budget = kez_says("0 budget");
    EXPECT_EQ(budget.rfind("Budget 1:\n   Volume limit: 1K (1,024 bytes)\n", 0), 0u) << budget;
    EXPECT_NE(budget.find(", 100%\n"), std::string::npos) << budget;

    // Exhausted: an IP frame is dropped, ARP passes (the first frame on the
    // wire is the ARP request that followed the IP frame).
    const frames blocked = through_the_port(host, {udp_frame(true, 100, 9), arp_request()}, 1);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0], arp_request());

    EXPECT_EQ(kez_says("0 reset_budget"), "Budget 1 reset.\n");
    const frames again = through_the_port(host, {udp_frame(true, 100, 10)}, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], udp_frame(true, 100, 10));

    const std::string stopped = host.stop();
    EXPECT_NE(stopped.find("nthost: driver unloaded"), std::string::npos) << stopped;
    const std::string trace = file_text(host.data_dir / "trace.txt");
    EXPECT_EQ(count_of(trace, "Budget exhausted"), 1u) << trace;
    EXPECT_NE(trace.find(std::string("section set to '") + port_section + "'"), std::string::npos);
    // The port's number and the budget's usage (86 IP bytes since the reset)
    // read back from data.ini.
    const std::string data = file_text(host.data_dir / "data.ini");
    // The section holds the line parameters first, then the budget number.
    const size_t section = data.find(std::string("[") + port_section + "]\n");
    ASSERT_NE(section, std::string::npos) << data;
    EXPECT_LT(data.find("\nbudget=1\n", section), data.find("\n[", section + 1)) << data;
    EXPECT_NE(data.find("volume_used_raw=86\n"), std::string::npos) << data;
    EXPECT_NE(data.find("last_reset="), std::string::npos) << data;
}
