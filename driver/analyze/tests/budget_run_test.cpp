// budget_run_test.cpp: a budget from outside: scripts/run starts nthost with
// the driver on a root whose data.ini gives the LAN port budget 1 with a hard
// limit of 1 KiB; traffic injected through the frame tool exhausts it (traced
// once), later IP frames are dropped while ARP passes, and "reset_budget"
// lets traffic flow again. The files read back at the stop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/tests/tool_child.h"
#include "platform/machine/test_root.h"

namespace {

using namespace host_test;

const std::string build_dir = BUILD_DIR;
const std::string run_script = std::string(SOURCE_DIR) + "/scripts/run";
const std::string kez = build_dir + "/bin/kez";
const std::string ndisframe = build_dir + "/bin/ndisframe";

// The simulated adapter and the router of the frame tool's route record.
const std::vector<uint8_t> adapter_mac = {0x02, 0x00, 0x4B, 0x56, 0x4C, 0x01};
const std::vector<uint8_t> router_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const char* const port_section = "Router-02-00-00-00-00-01";

struct result {
    int code;
    std::string out;
};

result run(const std::vector<std::string>& words)
{
    child c(words);
    result r;
    r.code = c.wait_for_end();
    r.out = c.output;
    return r;
}

std::string kez_says(const std::string& command) { return run({kez, command}).out; }

std::vector<uint8_t> ethernet_head(bool outbound, const std::vector<uint8_t>& to_wire_peer, uint16_t type)
{
    std::vector<uint8_t> f;
    const std::vector<uint8_t>& to = outbound ? to_wire_peer : adapter_mac;
    const std::vector<uint8_t>& from = outbound ? adapter_mac : router_mac;
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    return f;
}

// UDP between the port's address and 8.8.8.8, n bytes in all.
std::vector<uint8_t> udp_frame(bool outbound, uint32_t n, uint8_t seed)
{
    std::vector<uint8_t> f = ethernet_head(outbound, router_mac, 0x0800);
    const uint8_t local[4] = {192, 168, 1, 10}, remote[4] = {8, 8, 8, 8};
    const uint32_t ip_length = n - 14;
    const uint8_t ip[12] = {0x45, 0, uint8_t(ip_length >> 8), uint8_t(ip_length), 0, 1, 0, 0, 64, 17, 0, 0};
    f.insert(f.end(), ip, ip + 12);
    f.insert(f.end(), outbound ? local : remote, (outbound ? local : remote) + 4);
    f.insert(f.end(), outbound ? remote : local, (outbound ? remote : local) + 4);
    const uint32_t udp_length = ip_length - 20;
    const uint8_t udp[8] = {0x9C, 0x40, 0x00, 0x35, uint8_t(udp_length >> 8), uint8_t(udp_length), 0, 0};
    f.insert(f.end(), udp, udp + 8);
    while (f.size() < n)
        f.push_back(uint8_t(seed + f.size()));
    return f;
}

// The port asks who has the router's address.
std::vector<uint8_t> arp_request()
{
    std::vector<uint8_t> f = ethernet_head(true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0806);
    const uint8_t head[8] = {0, 1, 8, 0, 6, 4, 0, 1};
    f.insert(f.end(), head, head + 8);
    f.insert(f.end(), adapter_mac.begin(), adapter_mac.end());
    const uint8_t sender[4] = {192, 168, 1, 10}, target[4] = {192, 168, 1, 1};
    f.insert(f.end(), sender, sender + 4);
    f.insert(f.end(), 6, 0);
    f.insert(f.end(), target, target + 4);
    f.resize(60, 0);
    return f;
}

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string lines = text.str();   // line ends as LF
    std::erase(lines, '\r');
    return lines;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The host started by scripts/run on the test's root, stopped at the end
// (also when an assertion ends the test early).
struct run_host {
    machine::test_root root;
    // The program-data folder that the installer registers.
    std::filesystem::path data_dir = root.path() / "c" / "ProgramData" / "Tumo" / "Korvalune";
    result started;
    bool stopped = false;
    explicit run_host(const std::string& data_ini)
    {
        std::filesystem::create_directories(data_dir);
        std::ofstream(data_dir / "data.ini", std::ios::binary) << data_ini;
        setenv("KORVALUNE_RUN_DIR", build_dir.c_str(), 1);
        setenv("KORVALUNE_RUN_AS_BUILT", "1", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
        started = run({run_script});
    }
    std::string stop()
    {
        stopped = true;
        return run({run_script, "stop"}).out;
    }
    ~run_host()
    {
        if (!stopped)
            stop();
        unsetenv("KORVALUNE_RUN_DIR");
        unsetenv("KORVALUNE_RUN_AS_BUILT");
    }
};

// Injects frames from the protocol side and returns what reached the wire
// (the capture ends at the first `expected` frames or after 10 s).
frames through_the_port(const run_host& host, const frames& sent, size_t expected)
{
    const std::filesystem::path in = host.root.path() / "in.pcap", seen = host.root.path() / "seen.pcap";
    std::filesystem::remove(seen);
    write_pcap(in, sent);
    child capture({ndisframe, "capture", "0001", "wire", seen.string(), "--count", std::to_string(expected),
                   "--seconds", "10"});
    EXPECT_TRUE(capture.wait_for("ndisframe: capturing\n")) << capture.output;
    const result inject = run({ndisframe, "inject", "0001", "protocol", in.string()});
    EXPECT_EQ(inject.code, 0) << inject.out;
    capture.wait_for_end();
    return read_pcap(seen);
}

}  // namespace

TEST(scripts_run_budgets, a_hard_limit_stops_ip_traffic_until_the_budget_is_reset)
{
    run_host host(std::string("[budget1]\nhard_limit=1\nvolume_limit=1\nvolume_limit_unit=0\n[") + port_section +
                  "]\nbudget=1\n");
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    EXPECT_NE(kez_says("gset traffic_stat 1").find("traffic_stat"), std::string::npos);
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
    EXPECT_NE(data.find(std::string("[") + port_section + "]\nbudget=1\n"), std::string::npos) << data;
    EXPECT_NE(data.find("volume_used_raw=86\n"), std::string::npos) << data;
    EXPECT_NE(data.find("last_reset="), std::string::npos) << data;
}
