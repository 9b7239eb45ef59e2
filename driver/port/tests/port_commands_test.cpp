// port_commands_test.cpp: the commands of a port's chain on the simulated
// Ethernet adapter: the statistics switches, the layer switches of
// "module", closing the port, and the timing self-test.
#include <gtest/gtest.h>

#include <algorithm>

#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/bin_replies.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/port/command_routing.h"
#include "driver/ndis/port_side.h"
#include "driver/port/tests/ports_fixture.h"
#include "driver/shaping/ts_wlimit.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

// A LAN port whose chain the first frame built.
ndis_client* open_port(ndis::sim_adapter& a)
{
    ndis_client* p = lan_port();
    EXPECT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    EXPECT_NE(p->chain, nullptr);
    return p;
}

}  // namespace

// The rows share one chain and run in order, so a reply depends on the rows before it: the second
// "perf on" finds the first one's state, and the later "module" lists wlimit as off.
TEST(port_commands, switches_answer_and_remember_their_state)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    port_chain& c = *open_port(a)->chain;
    struct row {
        const char* command;
        const char* reply;
    } rows[] = {
        {"perf on", "perf switched on.\n"},
        {"perf on", "perf is already on.\n"},
        {"perf", "perf is on\n"},
        {"perf maybe", "use 'on' or 'off' to switch perf on or off.\n"},
        {"perf off", "perf switched off.\n"},
        {"cperf on", "cperf switched on.\n"},
        {"wperf on", "wperf switched on.\n"},
        // A LAN port's line parameters start with net_talk_default (1).
        {"module", "wlimit is on\ntcpfast is on\nnet_talk is on\n"},
        {"module wlimit", "wlimit is on\n"},
        {"module wlimit off", "wlimit switched off.\n"},
        {"module", "wlimit is off\ntcpfast is on\nnet_talk is on\n"},
        {"module tcpfast 0", "tcpfast switched off.\n"},
        {"module net_talk off", "net_talk switched off.\n"},
        {"module net_talk on", "net_talk switched on.\n"},
        {"module foo", "module not found.\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(run(c, r.command), r.reply) << r.command;
    // These look at the state the rows left behind: perf was switched off again and has no sink,
    // while cperf and wperf are still on and hold the chain's tracer.
    EXPECT_EQ(c.keeper->perf_sink, nullptr);
    EXPECT_EQ(c.keeper->class_tracer, c.trace);
    EXPECT_EQ(c.keeper->header_counter, 255);
    EXPECT_EQ(c.wlimit->stats_tracer, c.trace);
    // "module wlimit off" stops the limiting but keeps the layer, which is why c.wlimit could
    // still be read on the line before.
    EXPECT_FALSE(c.rx_window_limiting());
    // Words are compared exactly: PERF is not the port's.
    EXPECT_EQ(run(c, "PERF on").find("perf switched"), std::string::npos);
}

TEST(port_commands, a_chain_built_with_wlimit_0_has_the_module_disabled)
{
    ports_driver d;
    // This must come after the ports_driver constructor, which loads the module settings, and
    // before the first frame, which builds the chain from the switches.
    the_layer_switches.ts_wlimit = false;
    ndis::sim_adapter& a = d.add(ethernet());
    port_chain& c = *open_port(a)->chain;
    EXPECT_EQ(c.wlimit, nullptr);
    // With no layer object there is nothing to switch, so the command is refused and the state
    // stays "disabled" rather than "off"; wperf needs the same layer and is refused too.
    EXPECT_EQ(run(c, "module wlimit on"), "module disabled.\n");
    EXPECT_EQ(run(c, "module"), "wlimit is disabled\ntcpfast is on\nnet_talk is on\n");
    EXPECT_EQ(run(c, "wperf on"), "instance not running.\n");
}

TEST(port_commands, close_initiates_once_and_a_wan_port_is_not_closed_this_way)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    EXPECT_EQ(run(*p->chain, "close"), "port close initiated.\n");
    EXPECT_EQ(p->info->is_port_open, 0);
    EXPECT_NE(d.trace.peek().find("DISCONNECT_IND LAN "), std::string::npos);
    // Closing leaves the chain in place, so the command can run again, and it now finds the port
    // no longer open.
    EXPECT_EQ(run(*p->chain, "close"), "port is already closed.\n");

    const uint8_t link[6] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x01};
    auto* w = static_cast<ndis_client*>(wan_client_for_mac(nullptr, link, nullptr));
    mac from;
    std::copy(link, link + 6, from.begin());
    // A WAN port is found by its link's MAC, so that MAC is the source of this received frame.
    ndis::frame f = ipv4_frame(own_mac, from, {9, 9, 9, 9}, own_ip);
    cl::mem_block_rd rd(f.data(), uint32_t(f.size()));
    // Skips the 14-byte Ethernet header, so that the reader stands on the IPv4 header.
    rd.set_pos(14);
    cl::packet_info info;
    uint32_t flags = 0;
    // The lookup also builds the chain used below. It returns the port with a reference taken,
    // which the next line gives back.
    ASSERT_EQ(client_for_packet(nullptr, f.data(), rd, true, true, info, flags), w);
    client_release_locked(w);
    EXPECT_EQ(run(*w->chain, "close"), "cannot close a WAN port this way.  use RAS to disconnect the port.\n");
    EXPECT_EQ(w->info->is_port_open, 1);
}

TEST(port_commands, instr_speed_reports_thirteen_lines)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    port_chain& c = *open_port(a)->chain;
    const std::string report = run(c, "instr_speed");
    // rfind with position 0 matches at the very start or not at all. The measured times differ
    // from run to run, so the labels and the line count are checked instead.
    EXPECT_EQ(report.rfind("IRQL is 0\n__rdtsc: ", 0), 0u) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 13);
    for (const char* line : {"KeRaiseIrqlToDpcLevel/KeLowerIrql: ", "on DPC level: ", "mutex_auto acquire/release: ",
                             "dpc_mutex_auto_501 acquire/release: ", "qdata_cont push_front/front/pop_front: ",
                             "hrtime.get(): "})
        EXPECT_NE(report.find(line), std::string::npos) << line;
}
