// nthost_ports_test.cpp: the road a user takes, from outside: scripts/run
// starts nthost with the driver on a root with one simulated Ethernet
// adapter, the frame tool sends a route record for it as the service would,
// one frame opens the port, and kez's port commands answer through it;
// frames cross the pass-through chain unchanged both ways, and at the stop
// every buffer list has come back once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

// What "ndisframe describe" writes and the route record's defaults.
const std::vector<uint8_t> adapter_mac = {0x02, 0x00, 0x4B, 0x56, 0x4C, 0x01};
const std::vector<uint8_t> router_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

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

// UDP between the port's address and 8.8.8.8, n bytes in all.
std::vector<uint8_t> udp_frame(bool outbound, uint32_t n, uint8_t seed)
{
    std::vector<uint8_t> f;
    const std::vector<uint8_t>& to = outbound ? router_mac : adapter_mac;
    const std::vector<uint8_t>& from = outbound ? adapter_mac : router_mac;
    f.insert(f.end(), to.begin(), to.end());
    f.insert(f.end(), from.begin(), from.end());
    f.push_back(0x08);
    f.push_back(0x00);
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

// The host started by scripts/run on the test's root, stopped at the end
// (also when an assertion ends the test early).
struct run_host {
    machine::test_root root;
    result started;
    std::string stop_output;
    bool stopped = false;
    run_host()
    {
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

}  // namespace

TEST(scripts_run_ports, a_route_record_and_one_frame_open_the_port_and_its_commands_answer)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    ASSERT_NE(host.started.out.find("nthost: adapter 0001 (sim, Simulated Ethernet Adapter): filter attached and "
                                    "running\n"),
              std::string::npos)
        << host.started.out;

    const result route = run({ndisframe, "route", "0001"});
    ASSERT_EQ(route.code, 0);
    EXPECT_EQ(route.out, "ndisframe: route record sent for adapter 0001 (ifindex 7, 192.168.1.10/24 via 192.168.1.1 "
                         "02:00:00:00:00:01)\n");
    // The port exists with the record's addresses; it opens with its chain.
    std::string ports = kez_says("ports");
    EXPECT_NE(ports.find("ip=192.168.1.10   subnet=255.255.255.0   net_ip=192.168.1.0"), std::string::npos) << ports;
    EXPECT_NE(ports.find("is_port_open=0"), std::string::npos) << ports;

    const std::filesystem::path in = host.root.path() / "out.pcap", seen = host.root.path() / "seen.pcap";
    write_pcap(in, {udp_frame(true, 60, 1)});
    EXPECT_EQ(run({ndisframe, "inject", "0001", "protocol", in.string()}).code, 0);
    ports = kez_says("ports");
    EXPECT_NE(ports.find("Port 0:"), std::string::npos) << ports;
    EXPECT_NE(ports.find("is_port_open=1"), std::string::npos) << ports;
    EXPECT_NE(ports.find("router_mac=02:00:00:00:00:01"), std::string::npos) << ports;
    EXPECT_NE(ports.find("interface_mac=02:00:4b:56:4c:01"), std::string::npos) << ports;

    // The port commands, through the port's chain.
    struct row {
        const char* command;
        const char* reply;
    } rows[] = {
        {"0 module foo", "module not found.\n"},
        {"0 perf on", "perf switched on.\n"},
        {"0 perf on", "perf is already on.\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(kez_says(r.command), r.reply) << r.command;
    const std::string speed = kez_says("0 instr_speed");
    EXPECT_EQ(speed.rfind("IRQL is 0\n", 0), 0u) << speed;
    EXPECT_EQ(std::count(speed.begin(), speed.end(), '\n'), 13) << speed;

    // Frames of the port cross the pass-through chain byte for byte, each way.
    for (const bool outbound : {true, false}) {
        frames sent;
        for (uint32_t n : {60u, 1514u, 342u})
            sent.push_back(udp_frame(outbound, n, uint8_t(n)));
        write_pcap(in, sent);
        child capture({ndisframe, "capture", "0001", outbound ? "wire" : "protocol", seen.string(), "--count", "3",
                       "--seconds", "60"});
        ASSERT_TRUE(capture.wait_for("ndisframe: capturing\n")) << capture.output;
        const result inject = run({ndisframe, "inject", "0001", outbound ? "protocol" : "wire", in.string()});
        EXPECT_EQ(inject.code, 0);
        EXPECT_EQ(inject.out, "ndisframe: injected 3 frames\n");
        EXPECT_EQ(capture.wait_for_end(), 0) << capture.output;
        EXPECT_EQ(read_pcap(seen), sent) << (outbound ? "protocol to wire" : "wire to protocol");
    }

    // Closing the port: the port takes no commands once closed, so the next
    // one goes to the global handlers.
    EXPECT_EQ(kez_says("0 close"), "port close initiated.\n");
    EXPECT_EQ(kez_says("0 close"),
              "unhandled command, but no port is open yet.  maybe the command could be\n"
              "handled when a port is open.  use 'kez help' for a help screen.\n");

    // The empty request drops the LAN port.
    const result none = run({ndisframe, "route", "--none"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "ndisframe: empty routes request sent\n");
    ports = kez_says("ports");
    EXPECT_EQ(ports.find("192.168.1.10"), std::string::npos) << ports;

    // Four frames went down from the protocol and three came up from the
    // wire; each list came back once.
    const std::string stopped = host.stop();
    EXPECT_NE(stopped.find("nthost: adapter 0001: 4 sends completed, 3 receives returned, 0 outstanding, 0 edge "
                           "faults\n"),
              std::string::npos)
        << stopped;
    EXPECT_NE(stopped.find("nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding\n"), std::string::npos)
        << stopped;
}

TEST(scripts_run_ports, the_route_command_refuses_what_it_cannot_send)
{
    machine::test_root root;
    struct row {
        std::vector<std::string> words;
        int code;
    } rows[] = {
        {{ndisframe, "route"}, 2},
        {{ndisframe, "route", "0001", "--ip", "192.168.1.300/24"}, 2},
        {{ndisframe, "route", "0001", "--ip", "10.0.0.1/33"}, 2},
        {{ndisframe, "route", "0001", "--router-mac", "02:00:00:00:01"}, 2},
        {{ndisframe, "route", "0001", "--type"}, 2},
        {{ndisframe, "route", "0001", "--colour", "blue"}, 2},
        {{ndisframe, "route", "0009"}, 1},          // no such adapter in the root
        {{ndisframe, "route", "--none"}, 1},        // no driver serves the root
    };
    for (const row& r : rows) {
        const result o = run(r.words);
        EXPECT_EQ(o.code, r.code) << r.words.back();
        EXPECT_EQ(o.out, "") << r.words.back();
    }
    // An adapter described, but no driver to take the record.
    EXPECT_EQ(run({ndisframe, "describe"}).code, 0);
    EXPECT_EQ(run({ndisframe, "route", "0001"}).code, 1);
}
