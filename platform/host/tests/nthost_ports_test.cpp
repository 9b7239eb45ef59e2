// nthost_ports_test.cpp: the road a user takes, from outside: scripts/run
// starts nthost with the driver on a root with one simulated Ethernet
// adapter, the frame tool sends a route record for it as the service would,
// one frame opens the port, and kez's port commands answer through it;
// frames cross the pass-through chain unchanged both ways, and at the stop
// every buffer list has come back once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/tests/run_fixture.h"

using namespace host_test;

TEST(scripts_run_ports, a_route_record_and_one_frame_open_the_port_and_its_commands_answer)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    ASSERT_NE(host.started.out.find("nthost: adapter 0001 (sim, Simulated Ethernet Adapter): filter attached and "
                                    "running\n"),
              std::string::npos)
        << host.started.out;
    pinger_off();

    const result route = run({ndisframe, "route", "0001"});
    ASSERT_EQ(route.code, 0);
    EXPECT_EQ(route.out, "ndisframe: route record sent for adapter 0001 (ifindex 7, 192.168.1.10/24 via 192.168.1.1 "
                         "02:00:00:00:00:01)\n");
    // The port exists with the record's addresses; it opens with its chain.
    // "ports" lists ports with chains only; its statistics record is listed.
    std::string ports = kez_says("ports");
    EXPECT_EQ(ports, "no ports currently open.\n");
    const std::string records = kez_says("port_stats");
    EXPECT_NE(records.find("ip=192.168.1.10   subnet=255.255.255.0   net_ip=192.168.1.0"), std::string::npos)
        << records;
    EXPECT_NE(records.find("is_port_open=0"), std::string::npos) << records;

    EXPECT_EQ(host.inject({udp_frame(true, 60, 1)}, true), 0);
    ports = kez_says("ports");
    EXPECT_NE(ports.find("Port 0:"), std::string::npos) << ports;
    EXPECT_NE(ports.find("is_port_open=1"), std::string::npos) << ports;
    // The adapter's 100 Mbit/s from its attach, in kbyte/s.
    EXPECT_NE(ports.find("rx_speed=12500   tx_speed=12500"), std::string::npos) << ports;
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

    // Frames of the port cross the pass-through chain byte for byte, each
    // way; the three are one flow, so they leave in the order they came.
    for (const bool outbound : {true, false}) {
        frames sent;
        for (uint32_t n : {60u, 1514u, 342u})
            sent.push_back(udp_frame(outbound, n, uint8_t(n)));
        const crossing c = host.cross(sent, outbound, 3, 60);
        ASSERT_TRUE(c.capturing) << c.capture_output;
        EXPECT_EQ(c.inject.code, 0);
        EXPECT_EQ(c.inject.out, "ndisframe: injected 3 frames\n");
        EXPECT_EQ(c.capture_code, 0) << c.capture_output;
        EXPECT_EQ(c.seen, sent) << (outbound ? "protocol to wire" : "wire to protocol");
    }

    // Closing the port: its number keeps naming it, so a second close is
    // told it is closed (no other port is reached); a number that names no
    // port goes to the global handlers.
    const std::string no_port = "unhandled command, but no port is open yet.  maybe the command could be\n"
                                "handled when a port is open.  use 'kez help' for a help screen.\n";
    EXPECT_EQ(kez_says("0 close"), "port close initiated.\n");
    EXPECT_EQ(kez_says("0 close"), "port is already closed.\n");
    EXPECT_EQ(kez_says("3 close"), no_port);

    // The empty request drops the LAN port.
    const result none = run({ndisframe, "route", "--none"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, "ndisframe: empty routes request sent\n");
    ports = kez_says("ports");
    EXPECT_EQ(ports.find("192.168.1.10"), std::string::npos) << ports;
    EXPECT_EQ(kez_says("0 close"), "port is already closed.\n");   // gone, but its number is known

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
