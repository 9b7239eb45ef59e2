// line_run_test.cpp: the line parameters from outside: scripts/run starts
// nthost with the driver on a root with one simulated 100 Mbit/s Ethernet
// adapter, the frame tool's route record and one frame open its LAN port,
// and kez changes the medium and a limit, shows the line and the shared
// statistics block and clears the statistics; data.ini holds the link's
// section after the save, and a restarted driver loads it again. The
// adapter's simulated path (three routers, the far end four hops out) lets
// the pingers boot over its hops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/tests/run_fixture.h"

namespace {

using namespace host_test;

// The section of data.ini named after the route record's router.
const char* const port_section = "[Router-02-00-00-00-00-01]";

void open_port(run_host& host)
{
    const result route = run({ndisframe, "route", "0001"});
    ASSERT_EQ(route.code, 0) << route.out;
    ASSERT_EQ(host.inject({udp_frame(true, 100, 1)}, true), 0);
    ASSERT_NE(kez_says("ports").find("is_port_open=1"), std::string::npos);
}

}  // namespace

TEST(line_run, kez_sets_and_shows_the_line_and_data_ini_keeps_it_across_a_restart)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    open_port(host);

    EXPECT_EQ(kez_says("0 medium umts"), "medium = 3g (11)\nmethod = raw_ip (5)\navg_time = 4000\n");
    EXPECT_EQ(kez_says("0 medium Isdn"), "unknown medium.\n");
    EXPECT_EQ(kez_says("0 set rx_limit inf"), "rx_limit = inf\n");
    EXPECT_EQ(kez_says("0 set tx_limit 64k"), "tx_limit = 64000\n");
    const std::string info = kez_says("0 stat_info");
    EXPECT_EQ(info.rfind("size = 2328\nwindow_open = ", 0), 0u) << info;
    EXPECT_NE(info.find("\nis_port_open = 1\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nslot10: "), std::string::npos) << info;
    const std::string speed = kez_says("0 speed");
    EXPECT_NE(speed.find("reg_id=3  method=raw_ip (5)  pinger=none\n"), std::string::npos) << speed;
    EXPECT_NE(speed.find("adapter=LAN  link speed: rx=12.5M tx=12.5M\n"), std::string::npos) << speed;
    EXPECT_EQ(kez_says("0 tsclear -all"), "local and remote traffic shaping settings cleared.\n");
    const std::string hist = kez_says("0 ping_hist -json");
    EXPECT_EQ(std::count(hist.begin(), hist.end(), ','), 286) << hist;

    // "set" saved the section at once.
    // Lines of the file end in CR LF; compared without the CR.
    std::string data = host.find_file("data.ini");
    data.erase(std::remove(data.begin(), data.end(), '\r'), data.end());
    const size_t section = data.find(port_section);
    ASSERT_NE(section, std::string::npos) << data;
    for (const char* line : {"\nMaxTxAcked=", "\nmedium=11\n", "\nold_medium=11\n", "\nMethod=5\n",
                             "\nrx_limit=4294967295\n", "\ntx_limit=64000\n", "\nSaveTime="})
        EXPECT_NE(data.find(line, section), std::string::npos) << line << "\n" << data;
    EXPECT_LT(data.find("\nMaxTxAcked=", section), data.find("\nSaveTime=", section));

    host.stop();
    ASSERT_EQ(host.start().code, 0);
    open_port(host);
    EXPECT_EQ(kez_says("0 medium"), "medium = 3g (11)\nmethod = raw_ip (5)\navg_time = 4000\n");
    EXPECT_EQ(kez_says("0 set tx_limit"), "tx_limit = 64000\n");
}

namespace {

// The row of pingstat that is marked current ("*"), empty when none is.
std::string current_row(const std::string& stats)
{
    for (const std::string& line : lines_of(stats))
        if (!line.empty() && line[0] == '*')
            return line;
    return {};
}

}  // namespace

TEST(line_run, the_pingers_boot_over_the_simulated_paths_hops)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    open_port(host);
    // The boot takes some thirty slots of a second; the rounds only end a hang.
    std::string state;
    for (int round = 0; round < 480; ++round) {
        state = kez_says("0 pingstate");
        if (state.find("booted = 1\n") != std::string::npos && state.find("boot_round = -1,") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_NE(state.find("booted = 1\nbursted"), std::string::npos) << state;
    ASSERT_NE(state.find("boot_round = -1,"), std::string::npos) << state;
    // The hops up to TTL 5 that answered: a LAN port pings from TTL 3 on,
    // so the router there (203.0.113.6) and the far end.
    EXPECT_EQ(kez_says("0 ping_hop_ips"), "198.51.100.10 203.0.113.6\n");
    // The current pinger (TTL 3, the one TTL left) got answers from that router.
    const std::string stats = kez_says("0 pingstat");
    const std::string row = current_row(stats);
    ASSERT_FALSE(row.empty()) << stats;
    std::istringstream cells(row);
    std::vector<std::string> cell;
    for (std::string c; cells >> c;)
        cell.push_back(c);
    ASSERT_GE(cell.size(), 8u) << row;
    EXPECT_GT(std::stoul(cell[cell.size() - 3]), 0u) << row;   // rcvd
    EXPECT_EQ(cell.back(), "203.0.113.6") << row;
    EXPECT_EQ(cell[0].back(), '3') << row;   // marker and name run together; the name ends in its TTL

    // The driver writes its trace file from a timer, so the last lines are
    // on disk only once the driver has unloaded.
    const std::string stopped = host.stop();
    EXPECT_NE(stopped.find("nthost: driver unloaded"), std::string::npos) << stopped;
    const std::string trace = file_text(host.data_dir / "trace.txt");
    EXPECT_NE(trace.find("pinger boot finished\n"), std::string::npos) << trace;
    // The far end answered at TTL 4: nothing is pinged from there on.
    EXPECT_NE(trace.find("lowered max ping TTL from 24 to 3\n"), std::string::npos) << trace;
}
