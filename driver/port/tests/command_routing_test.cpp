// command_routing_test.cpp: text commands through the control device's
// request: without a port (the global path), for a port's chain with and
// without its serializer, quiet commands and the trace, replies cut to the
// caller's buffer, and the binary requests of a port.
#include "driver/port/command_routing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/trace/default_traces.h"
#include "driver/common/serializer.h"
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
#include "common/ini/cached_ini.h"
#include "common/timer/passive_timer.h"
#include "driver/control/global_settings.h"
#include "driver/control/var_registry.h"
#include "driver/port/tests/command_fixture.h"

namespace {
using command_test::driver_fixture;
using command_test::test_port;
using command_test::text_request;
using command_test::wide;
using namespace std::string_literals;

const std::string empty_reply = "are you trying to say something?  try 'kez help' for a help screen.\n";
const std::string unhandled_no_port =
    "unhandled command, but no port is open yet.  maybe the command could be\n"
    "handled when a port is open.  use 'kez help' for a help screen.\n";
const std::string unhandled = "unhandled command.  use 'kez help' for a help screen.\n";
// The port listings' block first, then the global handler's own.
const std::string global_help =
    "ports       list all ports.  accepts -json\n"
    "port_stats  list all port stats\n"
    "pcnt        show packet counters\n"
    "ver         print Korvalune version info\n"
    "openby      show which processes have opened the device\n"
    "speed_info  list TS and line parameters for all ports.  accepts -json and -raw.\n"
    "stat_infos  list line statistics for all ports in JSON format\n"
    "\ndump off/in/out/net/app/ign/ip/ipr   dump of network packets\n"
    "gset      set global variable (gset <v> -? for help, -save to save to ini file)\n"
    "tvstat    print tcpview statistics\n"
    "prognames  print known program names\n"
    "flush     flush all cached files to disk\n"
    "flush_usage_logs  flush usage logs to disk\n"
    "timerstyle  display/set time measurement source (-? for a list)\n";

std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the driver wrote to the trace so far (the trace file's pending text).
std::string trace_text()
{
    return cl::default_file_trace.get() ? cl::default_file_trace->take_buffer() : std::string();
}

TEST(command_routing, lines_without_a_port_are_answered_by_the_global_commands)
{
    struct row {
        std::string line, reply;
    } rows[] = {
        {"gset latency", "latency = 2\n"},
        {"  gset latency", "latency = 2\n"},
        {"gset latency;gset latency", "latency = 2\nlatency = 2\n"},
        {"gset latency;", "latency = 2\n" + empty_reply},
        {";;", empty_reply + empty_reply + empty_reply},
        {"", empty_reply},
        {"   ", empty_reply},
        {"frob", unhandled_no_port},
        {"Help", unhandled_no_port},
        {"gset latency;frob", "latency = 2\n"},   // the reply is no longer empty
        {"help", global_help},                     // leading line feed removed
        {"  help", global_help},
        {"nop", ""},
        {"gset latency\0gset latency"s, "latency = 2\n"},   // the first NUL ends the line
        {"7 gset latency", "latency = 2\n"},                // no port 7: still answered
        {"7x9;gset latency", empty_reply + "latency = 2\n"},
    };
    driver_fixture drv;
    for (const row& r : rows)
        EXPECT_EQ(drv.command(r.line), r.reply) << r.line;
}

// The variables through the whole road: global.ini on the machine root
// written back two seconds after a change, the registry copy of a saved
// value, and the copy removed when the value is its default again.
TEST(command_routing, global_variables_through_the_control_device)
{
    driver_fixture drv;
    std::filesystem::path folder = drv.root.path() / "c" / "ProgramData" / "Korvalune";
    std::filesystem::create_directories(folder);
    const std::string before = "; settings\r\n[All]\r\nlast_version=13.10.3004\r\n\r\n[param]\r\nshape=1\r\n";
    std::ofstream(folder / "global.ini", std::ios::binary) << before;
    global_ini()->set_file(u"C:\\ProgramData\\Korvalune\\global.ini", false);

    EXPECT_EQ(drv.command("gset latency"), "latency = 2\n");
    EXPECT_EQ(drv.command("gset latency=3"), "latency = 3\n");
    drv.clock.advance_ms(1999);
    slow_timer()->shutdown(0);
    EXPECT_EQ(file_text(folder / "global.ini"), before);
    drv.clock.advance_ms(1);
    slow_timer()->shutdown(0);
    EXPECT_EQ(file_text(folder / "global.ini"),
              "; settings\r\n[All]\r\nlast_version=13.10.3004\r\n\r\n[param]\r\nshape=1\r\nlatency=3\r\n");

    const std::u16string mirror = u"SYSTEM\\CurrentControlSet\\Services\\Korvalune\\param";
    uint32_t copy = 0;
    EXPECT_EQ(drv.command("gset udp_timeout 5 -save"), "udp_timeout = 5\nvalue saved.\n");
    EXPECT_TRUE(var_registry::read(mirror, u"udp_timeout", copy));
    EXPECT_EQ(copy, 5u);
    EXPECT_EQ(drv.command("gset udp_timeout 10000 -save"), "udp_timeout = 10000\nvalue saved.\n");
    EXPECT_FALSE(var_registry::read(mirror, u"udp_timeout", copy));

    EXPECT_EQ(drv.command("gset net_talk_port 66425"), "bad value.\n");
    EXPECT_EQ(drv.command("gset net_talk_port"), "net_talk_port = 889\n");
}

TEST(command_routing, bad_input_never_crashes)
{
    driver_fixture drv;
    std::string overlong(200000, 'x');
    EXPECT_EQ(drv.command(overlong), unhandled_no_port);
    EXPECT_EQ(drv.command("99999999999999999999999 gset latency"), "latency = 2\n");
    EXPECT_EQ(drv.command(std::string(5000, ';'), 0x100000).size(), empty_reply.size() * 5001);

    // An odd input length: the last byte is not half a character.
    text_request odd(wide("nop"), 1000);
    odd.irp.input_length = 5;
    odd.send();
    EXPECT_EQ(odd.reply(), unhandled_no_port);   // "no" is no command

    // Non-ASCII text is a word like any other.
    EXPECT_EQ(drv.command("\xff\x80 1"), unhandled_no_port);
}

TEST(command_routing, a_reply_longer_than_the_buffer_is_cut_to_it)
{
    driver_fixture drv;
    const std::u16string line = u"help;help;help;help;help";   // 1800 characters of reply
    for (uint32_t capacity : {0u, 1u, 7u, 1000u}) {
        text_request request(line, capacity);
        request.send();
        EXPECT_EQ(request.returned, nt::status::success);
        EXPECT_EQ(request.irp.result, nt::status::success);
        EXPECT_EQ(request.irp.information, capacity) << capacity;
    }
    text_request whole(line, 1000);
    whole.send();
    EXPECT_EQ(whole.reply(), (global_help + "\n" + global_help).substr(0, 500));
}

// A connection listing longer than the buffer ends on a whole line and says
// that it was cut; one that fits is whole; other replies are cut where the
// buffer ends.
TEST(command_routing, a_connection_listing_cut_by_the_buffer_ends_on_a_whole_line)
{
    for (std::u16string_view line : {u"cons", u"  cons -vol", u"@connections", u"1 cons", u"nop; cons"})
        EXPECT_TRUE(lists_connections(line)) << command_test::narrow(line);
    for (std::u16string_view line : {u"consx", u"help", u"", u"print cons"})
        EXPECT_FALSE(lists_connections(line)) << command_test::narrow(line);

    std::u16string whole;
    for (int i = 0; i < 40; ++i)
        whole += u"192.168.1.10:" + wide(std::to_string(5000 + i)) + u"  1.2.3.4:4000\n";
    const size_t cut = listing_cut_line.size();
    for (size_t capacity : {size_t(0), size_t(10), 2 * cut - 1, 2 * cut, 2 * cut + 1, 2 * cut + 60, size_t(300),
                            size_t(1001), whole.size() * 2 - 2}) {
        std::u16string reply = whole;
        cut_on_whole_line(reply, capacity);
        EXPECT_LE(reply.size() * 2, capacity) << capacity;
        if (capacity < 2 * cut) {
            EXPECT_EQ(reply, u"") << capacity;
            continue;
        }
        ASSERT_GE(reply.size(), cut) << capacity;
        EXPECT_EQ(reply.substr(reply.size() - cut), listing_cut_line) << capacity;
        const std::u16string kept = reply.substr(0, reply.size() - cut);
        EXPECT_EQ(whole.substr(0, kept.size()), kept) << capacity;
        EXPECT_TRUE(kept.empty() || kept.back() == u'\n') << capacity;
        // As many whole lines as fit beside the cut line.
        EXPECT_GT(kept.size() + 31 + cut, capacity / 2) << capacity;
    }
    std::u16string fits = whole;
    cut_on_whole_line(fits, whole.size() * 2);
    EXPECT_EQ(fits, whole);

    driver_fixture drv;
    EXPECT_EQ(drv.command("help", 100), drv.command("help", 1 << 20).substr(0, 50));
}

TEST(command_routing, commands_are_traced_unless_quiet)
{
    driver_fixture drv;
    trace_text();
    struct row {
        bool tame_log;
        std::string line, reply, trace;
    } rows[] = {
        {true, "nop", "", "kez global command: 'nop'\r\n"},
        {true, "@nop", "", ""},
        {true, "@frob", "", ""},   // quiet and unknown: nothing at all
        {true, "@gset latency", "latency = 2\n", ""},
        {false, "@gset latency", "latency = 2\n", "kez global command: '@gset latency'\r\nlatency = 2\r\n"},
        {true, "  gset latency", "latency = 2\n", "kez global command: 'gset latency'\r\nlatency = 2\r\n"},
    };
    for (const row& r : rows) {
        the_global_settings()->tame_log = r.tame_log;
        EXPECT_EQ(drv.command(r.line), r.reply) << r.line;
        std::string traced = trace_text();
        // Each line of the trace file starts with the time of day.
        std::string without_stamps;
        for (size_t at = 0; at < traced.size();) {
            size_t end = traced.find('\n', at);
            without_stamps += traced.substr(at + 11, end + 1 - at - 11);
            at = end + 1;
        }
        EXPECT_EQ(without_stamps, r.trace) << r.line;
    }
}

TEST(command_routing, port_commands_go_to_the_addressed_or_the_default_port)
{
    driver_fixture drv;
    test_port first(0, false);
    test_port third(3, true);
    trace_text();
    // The port's help block first, then the handlers after it.
    const std::string port_help =
        "set <v>   set port specific variable (set <v> -? for help)\nmodule <name> on/off  switch module <name> on or "
        "off\nperf on/off   switch statistics display on/off\ncperf on/off  switch class traffic statistics display "
        "on/off\nwperf on/off  switch window limit display on/off\nclose     close LAN port\n\n";
    // The line parameters' block follows the port's.
    const std::string line_help =
        "rx/tx_[coop/var_]rtt_tab  set or view rtt_tab's\nspeed     show current shaper settings\nurl_param  show url "
        "parameter string\nmedium    set connection characteristics (medium -? for help)\ntsclear   clear traffic "
        "shaping statistics (-all to clear remote ones, too)\nsend_pings  send pings for the next 60 seconds\nping_hist  "
        "show ping times for last 348 secs\n\n";
    // The pinger's block follows the line parameters'.
    const std::string pinger_help =
        "ping      send an echo request\npinger    set the protocol and TTL for outgoing test pings\npingstat  print "
        "ping statistics (-clear clears stats after printing)\npingclear  clears ping statistics\npingboot  cycle "
        "thru all pingers to find best protocol and TTL\nsethops   set the TTL for outgoing test pings\nburst     "
        "start a burst of data to check line speed\n\n";
    EXPECT_EQ(drv.command("help"), port_help + line_help + pinger_help + global_help);
    // "sped" is no handler's word.
    EXPECT_EQ(drv.command("3 gset latency;sped"), "latency = 2\n");
    EXPECT_EQ(drv.command("3 sped;sped"), unhandled);
    std::string traced = trace_text();
    EXPECT_NE(traced.find("kez command (0): 'help'\r\n"), std::string::npos);
    EXPECT_NE(traced.find("kez command (3): 'gset latency'\r\n"), std::string::npos);
    EXPECT_NE(traced.find("kez command (3): 'sped'\r\n"), std::string::npos);
    EXPECT_EQ(traced.find("kez global command"), std::string::npos);
    // A number that names no port reaches no port: the global commands
    // answer, the default port 0 is not asked.
    EXPECT_EQ(drv.command("7 ;;"), empty_reply + empty_reply + empty_reply);
    EXPECT_EQ(drv.command("7 sped"), unhandled_no_port);
    traced = trace_text();
    EXPECT_EQ(traced.find("kez command (0)"), std::string::npos) << traced;
    EXPECT_NE(traced.find("kez global command: 'sped'\r\n"), std::string::npos) << traced;

    // Port numbers are read in full: a longer number is no port's number.
    test_port last(4294967295u, false);
    struct row {
        std::string line, traced;
    } rows[] = {
        {"4294967295 nop", "kez command (4294967295): 'nop'\r\n"},
        {"4294967295x nop", "kez command (4294967295): 'nop'\r\n"},
        {"42949672950 nop", "kez global command: 'nop'\r\n"},
        {"99999999999999999999999 nop", "kez global command: 'nop'\r\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(drv.command(r.line), "") << r.line;
        EXPECT_NE(trace_text().find(r.traced), std::string::npos) << r.line;
    }
}

TEST(command_routing, a_traced_port_command_and_its_reply_reach_the_trace_file)
{
    driver_fixture drv;
    test_port port(0, true);
    trace_text();
    // "sped" is no handler's word.
    EXPECT_EQ(drv.command("sped"), unhandled);
    std::string traced = trace_text();
    ASSERT_EQ(traced.size(), 11 + 25 + 11 + unhandled.size() + 1);
    EXPECT_EQ(traced.substr(0, 11), "000000.000 ");   // the time of day of the fake clock
    EXPECT_EQ(traced.substr(11, 25), "kez command (0): 'sped'\r\n");

    EXPECT_EQ(drv.command("@sped"), "");   // tame_log on: no trace, no reply
    EXPECT_EQ(trace_text(), "");
    the_global_settings()->tame_log = false;
    EXPECT_EQ(drv.command("@sped"), unhandled);
    EXPECT_NE(trace_text().find("kez command (0): '@sped'\r\n"), std::string::npos);
}

TEST(command_routing, closed_ports_and_ports_without_chain_take_no_command)
{
    driver_fixture drv;
    test_port closed(0, false);
    closed.client.info->is_port_open = 0;
    EXPECT_EQ(drv.command("speed"), unhandled_no_port);   // no usable port: the global path

    test_port bare(1, false);
    bare.client.chain = nullptr;
    EXPECT_EQ(drv.command("speed"), unhandled_no_port);
}

// A number reaches its own port whether it is open or closed, never the
// default port; a port that left the table is still known as closed.
TEST(command_routing, a_numbered_command_reaches_its_port_or_none)
{
    driver_fixture drv;
    auto second = std::make_unique<test_port>(5, false);
    test_port first(4, false);
    struct row {
        std::string line, reply;
    } rows[] = {
        {"5 close", "port close initiated.\n"},
        {"5 close", "port is already closed.\n"},     // not the open port 4
        {"5 close;close", "port is already closed.\nport is already closed.\n"},
        {"6 close", unhandled_no_port},                // no port 6: the global commands
    };
    for (const row& r : rows)
        EXPECT_EQ(drv.command(r.line), r.reply) << r.line;
    EXPECT_EQ(first.client.info->is_port_open, 1);
    EXPECT_EQ(second->client.info->is_port_open, 0);

    second.reset();   // the closed port leaves the table
    EXPECT_EQ(drv.command("5 close"), "port is already closed.\n");
    EXPECT_EQ(drv.command("5 perf on"), "port is already closed.\n");
    EXPECT_EQ(first.client.info->is_port_open, 1);
    EXPECT_EQ(drv.command("close"), "port close initiated.\n");   // without a number: the default port
    EXPECT_EQ(first.client.info->is_port_open, 0);
}

TEST(command_routing, a_chain_that_shuts_down_refuses_the_command)
{
    driver_fixture drv;
    test_port port(0, false);
    port.chain.shutting_down = 1;
    text_request request(wide("help"), 100);
    request.send();
    EXPECT_EQ(request.returned, nt::status::pending);
    EXPECT_TRUE(request.irp.completed);
    EXPECT_EQ(request.irp.result, nt::status::unsuccessful);
    EXPECT_EQ(request.irp.information, 0u);
    EXPECT_EQ(port.client.refs.load(), 1);   // the hand-over's reference is dropped again
}

// A command queued behind work of the port, when the serializer stops
// before it ran: the request is completed with a failure, never left
// pending (the caller of the control device would wait for ever).
TEST(command_routing, a_command_queued_on_a_stopping_serializer_is_completed)
{
    driver_fixture drv;
    test_port port(0, true);
    struct state {
        text_request request{wide("gset latency"), 100};
        test_port* port;
    } s{.port = &port};
    cl::serializer_post(
        port.chain.serializer, cl::serializer_mode::queue_and_run,
        [](void* data, uintptr_t) {
            auto* st = static_cast<state*>(data);
            st->request.send();   // the serializer is busy: the command waits in its queue
            EXPECT_FALSE(st->request.irp.completed);
            cl::serializer_shutdown(st->port->chain.serializer);
        },
        &s, 0);
    EXPECT_EQ(s.request.returned, nt::status::pending);
    EXPECT_TRUE(s.request.irp.completed);
    EXPECT_EQ(s.request.irp.result, nt::status::unsuccessful);
    EXPECT_EQ(s.request.irp.information, 0u);
}

TEST(command_routing, inline_command_lists_run_on_the_chain_and_free_their_text)
{
    driver_fixture drv;
    test_port port(5, false);
    trace_text();
    const char16_t line[] = u"gset latency 3;nop";
    auto* text = new char16_t[std::size(line)];
    std::copy(std::begin(line), std::end(line), text);
    chain_text_command_inline(port.chain, text);
    EXPECT_EQ(the_global_settings()->latency, 3u);
    EXPECT_NE(trace_text().find("kez command (5): 'nop'"), std::string::npos);
}

// A binary request: the 16-byte header, the type at byte 12, the selector
// at byte 16.
struct bin_request {
    nt::irp irp;
    bin_request(uint32_t type, uint32_t input_length)
    {
        irp.control_code = 0x8000202c;
        irp.input_length = input_length;
        irp.output_length = 4096;
        irp.system_buffer.assign(4096, 0);
        uint32_t header[4] = {0x6A09E667, 1, 0, type};
        std::memcpy(irp.system_buffer.data(), header, std::min<uint32_t>(sizeof header, input_length));
    }
};

TEST(command_routing, binary_requests_of_a_port)
{
    driver_fixture drv;
    test_port port(0, true);
    struct row {
        uint32_t type, input_length;
        nt::status result;
        uint64_t reply_bytes;
    } rows[] = {
        {7, 16, nt::status::invalid_parameter, 0},
        {5, 16, nt::status::info_length_mismatch, 0},
        {5, 19, nt::status::info_length_mismatch, 0},
        {3, 8, nt::status::invalid_parameter, 0},   // too short to carry a type
        {3, 16, nt::status::success, 8},            // hello
        {5, 20, nt::status::success, 64},           // a table without connections: its header
    };
    for (const row& r : rows) {
        bin_request request(r.type, r.input_length);
        EXPECT_TRUE(chain_bin_command(port.chain, &request.irp));
        EXPECT_TRUE(request.irp.completed) << r.type;
        EXPECT_EQ(request.irp.result, r.result) << r.type << " " << r.input_length;
        EXPECT_EQ(request.irp.information, r.reply_bytes) << r.type << " " << r.input_length;
    }
    port.chain.shutting_down = 1;
    bin_request refused(3, 16);
    EXPECT_FALSE(chain_bin_command(port.chain, &refused.irp));
    EXPECT_FALSE(refused.irp.completed);   // the caller completes it
}

uint32_t reply_u32(const nt::irp& irp, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, irp.system_buffer.data() + at, sizeof v);
    return v;
}

uint64_t reply_u64(const nt::irp& irp, size_t at)
{
    uint64_t v = 0;
    std::memcpy(&v, irp.system_buffer.data() + at, sizeof v);
    return v;
}

// The hello reply and the header of a table without connections, byte by
// byte; a buffer too small for either asks for a larger one.
TEST(command_routing, binary_replies_of_a_port_without_connections)
{
    driver_fixture drv;
    test_port port(7, false);
    port.chain.keeper->maxtxacked = 1'000'000;
    port.chain.keeper->maxrx = 16'000'000;

    bin_request hello(3, 16);
    chain_bin_command(port.chain, &hello.irp);
    ASSERT_EQ(hello.irp.result, nt::status::success);
    ASSERT_EQ(hello.irp.information, 8u);
    EXPECT_EQ(reply_u32(hello.irp, 0), 0xF3BCC908u);
    EXPECT_EQ(reply_u32(hello.irp, 4), 1u);

    for (bool selector : {false, true}) {
        bin_request table(5, 20);
        table.irp.system_buffer[16] = selector ? 1 : 0;
        table.irp.system_buffer[56] = 0xF0;   // left over in the buffer: never sent back
        chain_bin_command(port.chain, &table.irp);
        ASSERT_EQ(table.irp.result, nt::status::success);
        ASSERT_EQ(table.irp.information, 64u);
        const nt::irp& r = table.irp;
        EXPECT_EQ(reply_u32(r, 0), 0xF3BCC908u);
        EXPECT_EQ(reply_u32(r, 4), 1u);
        EXPECT_EQ(reply_u32(r, 8), 7u);                  // this port
        EXPECT_EQ(reply_u32(r, 12), 0xFFFFFFFFu);        // no next port
        EXPECT_GE(reply_u32(r, 16), 1u << 20);
        EXPECT_LT(reply_u32(r, 16), 2u << 20);
        EXPECT_EQ(reply_u32(r, 20), 0u);                 // records
        EXPECT_EQ(reply_u32(r, 24), 0u);                 // narrow strings
        EXPECT_EQ(reply_u32(r, 28), 0u);                 // wide strings
        EXPECT_EQ(reply_u64(r, 40), 1'000'000u);
        EXPECT_EQ(reply_u64(r, 48), 16'000'000u);
        EXPECT_EQ(reply_u64(r, 56), selector ? 1u : 0u);   // bit 0 the selector, bits 1-63 zero
    }

    struct row {
        uint32_t type, output_length;
    } small[] = {{3, 7}, {5, 63}};
    for (const row& s : small) {
        bin_request request(s.type, s.type == 3 ? 16 : 20);
        request.irp.output_length = s.output_length;
        chain_bin_command(port.chain, &request.irp);
        EXPECT_EQ(request.irp.result, nt::status::buffer_too_small) << s.type;
        EXPECT_EQ(request.irp.information, 0u) << s.type;
    }
}

TEST(command_routing, reply_writer_results_map_to_a_status)
{
    struct row {
        int32_t result;
        nt::status status;
    } rows[] = {
        {1, nt::status::success},   {5000, nt::status::success},
        {0, nt::status::buffer_too_small}, {-1, nt::status::invalid_parameter},
        {-2, nt::status::info_length_mismatch}, {-3, nt::status::unsuccessful},
        {INT32_MIN, nt::status::unsuccessful},
    };
    for (const row& r : rows)
        EXPECT_EQ(bin_reply_status(r.result), r.status) << r.result;
}

}  // namespace
