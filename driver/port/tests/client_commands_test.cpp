// client_commands_test.cpp: the commands without a port through the command
// road: listings of ports, statistics records and adapters, the packet
// counter report, the driver's identity, echo, the queried DNS names.
#include <gtest/gtest.h>

#include <string>

#include "common/sysinfo/os_names.h"
#include "common/sysinfo/cpuid_info.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/ndis/adapter_diag.h"
#include "driver/ndis/adapter_info_text.h"
#include "driver/port/client_commands.h"
#include "driver/analyze/dns_query_names.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/common/packet_entry_info.h"
#include "driver/port/port_lan_flag.h"
#include "driver/port/port_status.h"
#include "driver/port/tests/command_fixture.h"
#include "driver/port/tests/ports_fixture.h"

using command_test::driver_fixture;
using command_test::test_port;

namespace {

// Trace sink that joins the text of successive writes into one string. Both flag arguments are
// ignored, so a test sees the raw text a tracer passes on, without the trimming the control device
// does to a reply.
class captured final : public cl::trace_base {
public:
    void write(std::string_view t, bool) override { text.append(t); }
    void flush(bool) override {}
    std::string text;
};

// The counters are one process-wide object, so values left by another test would show up in a
// report. The list is written out by hand: a counter added to packet_counters must be added here
// too, or its value carries over from test to test.
void zero_counters()
{
    packet_counters& c = global_packet_counters;
    for (std::atomic<uint64_t>* a :
         {&c.tx_in, &c.rx_in, &c.tx_out, &c.rx_out, &c.tx_lso, &c.tx_lso_bytes, &c.tx_all, &c.tx_all_bytes,
          &c.rx_rsc, &c.rx_rsc_bytes, &c.rx_all, &c.rx_all_bytes, &c.zero_copy, &c.copied, &c.tx_resent_drop,
          &c.tx_rwin_expand_insert, &c.tx_drop_queue, &c.tx_max_queue, &c.tx_wan_arp, &c.tx_purge,
          &c.tx_ping_insert, &c.tx_talk_insert, &c.rx_drop_queue, &c.rx_ping_reply, &c.rx_net_talk,
          &c.rx_expand_rwin})
        a->store(0);
}

// The search resumes one character after each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa". An empty part would give the text's length plus one.
size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A command through the control device of a started driver.
std::string command(std::string_view line)
{
    command_test::text_request r(command_test::wide(line), 0x10000);
    r.send();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // functions returning void. After a failure the reply is still read.
    EXPECT_TRUE(r.irp.completed) << line;
    return r.reply();
}

// Stands in front of the counter report while counting is off. The link to the setting is tested
// below: after "gset global_counters 1" the same report comes without it.
const std::string disabled_warning =
    "warning: counting is currently disabled.  enable with \"kez gset global_counters 1\"\n";
// With every total at zero the percentages and averages must print as 0 instead of dividing by
// zero. The optional counters, such as drop_queue, are absent because they are zero.
const std::string zero_report = "tx packets: in=0, out=0; diff=0\n"
                                "rx packets: in=0, out=0; diff=0\n"
                                "low resources: 0 of 0 (0.00%)\n"
                                "LSO: 0 of 0 (0.00%) packets, 0 of 0 (0.00%) bytes, 0 avg bytes\n"
                                "RSC: 0 of 0 (0.00%) packets, 0 of 0 (0.00%) bytes, 0 avg bytes\n";

}  // namespace

TEST(client_commands, replies_without_any_port_or_adapter)
{
    driver_fixture drv;
    zero_counters();
    // The result is dropped: the call is made to empty the global name list, so that the
    // "dns_names" row finds nothing left by other tests.
    dns_names_take();
    struct row {
        std::string line, reply;
    } rows[] = {
        {"pcnt", disabled_warning + zero_report},
        {"ports", "no ports currently open.\n"},
        {"ports -json", "no ports currently open.\n"},
        {"port_stats", "no port_stats currently in use.\n"},
        {"port_stats -json", "no port_stats currently in use.\n"},
        {"stat_infos", "[]"},
        {"adapter_info -json", "[]"},
        {"adapter_info -json -inuse", "[]"},
        {"adapter_info", ""},
        {"speed_info -json", "[]"},
        {"echo hello", "hello\n"},
        {"echo", ""},   // the dispatcher drops leading line feeds of a reply
        {"echo    two  words ", "two  words \n"},
        {"version", "13.10.3004\n"},
        {"dns_names", ""},
        {"ports_x", "unhandled command, but no port is open yet.  maybe the command could be\n"
                    "handled when a port is open.  use 'kez help' for a help screen.\n"},
    };
    // The rows run in order against one driver. They must come before the gset below, since the
    // "pcnt" row expects the warning that counting is disabled.
    for (const row& r : rows)
        EXPECT_EQ(drv.command(r.line), r.reply) << r.line;
    // The setting takes effect at once: the next "pcnt" has no warning. The last test expects the
    // warning again from its own driver, so it relies on a new fixture starting with counting off.
    EXPECT_EQ(drv.command("gset global_counters 1"), "global_counters = 1\n");
    EXPECT_EQ(drv.command("pcnt"), zero_report);
}

// Checks the arithmetic of the report directly on packet_counters_text, without a driver. Its
// argument says whether counting is enabled and decides on the warning line.
TEST(client_commands, the_packet_counter_report_shows_the_optional_counters_and_what_is_held)
{
    zero_counters();
    packet_counters& c = global_packet_counters;
    c.tx_in = 10;
    c.tx_out = 7;
    c.tx_drop_queue = 2;
    c.tx_ping_insert = 1;
    c.rx_in = 5;
    c.rx_out = 3;
    c.rx_ping_reply = 1;
    c.copied = 1;
    c.zero_copy = 3;
    c.tx_lso = 1;
    c.tx_all = 3;
    c.tx_lso_bytes = 3000;
    c.tx_all_bytes = 4000;
    c.rx_rsc = 2;
    c.rx_all = 2;
    c.rx_rsc_bytes = 3001;
    c.rx_all_bytes = 3001;
    // diff is what came in or was inserted, less what went out or was consumed: tx 10 + 1 - 7 - 2
    // = 2, rx 5 - 3 - 1 = 1. Low resources is copied out of copied plus zero_copy, 1 of 4. The RSC
    // average is cut to a whole number: 3001 / 2 gives 1500.
    EXPECT_EQ(packet_counters_text(true),
              "tx packets: in=10, out=7, drop_queue=2, ping_insert=1; diff=2\n"
              "rx packets: in=5, out=3, ping_reply=1; diff=1\n"
              "low resources: 1 of 4 (25.00%)\n"
              "LSO: 1 of 3 (33.33%) packets, 3000 of 4000 (75.00%) bytes, 3000 avg bytes\n"
              "RSC: 2 of 2 (100.00%) packets, 3001 of 3001 (100.00%) bytes, 1500 avg bytes\n");
    // Clears the first half's values, so that the second report shows just the optional counters
    // set below and none of those already covered.
    zero_counters();
    c.tx_resent_drop = 1;
    c.tx_rwin_expand_insert = 2;
    c.tx_max_queue = 3;
    c.tx_wan_arp = 4;
    c.tx_purge = 5;
    c.tx_talk_insert = 6;
    c.rx_drop_queue = 1;
    c.rx_net_talk = 2;
    c.rx_expand_rwin = 3;
    const std::string text = packet_counters_text(false);
    // The text before "low resources" is compared, which leaves the warning and the two packet
    // lines. diff may go negative: tx -1 + 2 - 3 - 4 - 5 + 6 = -5, rx -1 - 2 - 3 = -6.
    EXPECT_EQ(text.substr(0, text.find("low resources")),
              disabled_warning +
                  "tx packets: in=0, out=0, resent_drop=1, rwin_expand_insert=2, max_queue=3, wan_arp=4, purge=5, "
                  "talk_insert=6; diff=-5\n"
                  "rx packets: in=0, out=0, drop_queue=1, net_talk=2, expand_rwin=3; diff=-6\n");
    // Leaves the shared counters at zero for whichever test runs next in this process.
    zero_counters();
}

TEST(client_commands, help_adds_its_block_and_lets_the_others_add_theirs)
{
    driver_fixture drv;
    const std::string help = drv.command("help");
    EXPECT_NE(help.find("ports       list all ports.  accepts -json\n"
                        "port_stats  list all port stats\n"
                        "pcnt        show packet counters\n"
                        "ver         print Korvalune version info\n"
                        "openby      show which processes have opened the device\n"
                        "speed_info  list TS and line parameters for all ports.  accepts -json and -raw.\n"
                        "stat_infos  list line statistics for all ports in JSON format\n"),
              std::string::npos)
        << help;
    // The global handler's own block follows.
    EXPECT_NE(help.find("gset      set global variable"), std::string::npos) << help;
    cl::tracer out;
    // "help" prints its block and still returns passed_on, which is what lets the following
    // handlers add theirs. Returning answered here would end the help text after the first block.
    EXPECT_EQ(client_commands(u"help", &out), passed_on);
    // An empty line counts as answered, so it never reaches the reply for unhandled commands.
    EXPECT_EQ(client_commands(u"", &out), answered);
    // Command names are case-sensitive: "pcnt" is handled here, "PCNT" goes on to the next
    // handler.
    EXPECT_EQ(client_commands(u"PCNT", &out), passed_on);
    captured sink;
    // Attached just for this call, to see the line feed a bare "echo" writes. Through the control
    // device the same command gives an empty reply, because leading line feeds are dropped there.
    cl::tracer_add(&out, &sink);
    EXPECT_EQ(client_commands(u"echo", &out), answered);
    // The sink is declared after the tracer and so is destroyed first; it is detached before that
    // happens.
    cl::tracer_remove(&out, &sink);
    EXPECT_EQ(sink.text, "\n");
}

TEST(client_commands, ver_starts_with_the_banner_and_ends_with_the_system_report)
{
    driver_fixture drv;
    const std::string ver = drv.command("ver");
    // rfind with position 0 can match at the very start and nowhere else, so this is a "starts
    // with" test. The same idiom is used throughout the file.
    EXPECT_EQ(ver.rfind("This is Korvalune (x64) v13.10, build 3004\n", 0), 0u) << ver;
    const size_t blank = ver.find("\n\n");
    // Must stop the test here: with npos, blank + 2 would wrap round to 1 and the comparison below
    // would look at an unrelated place.
    ASSERT_NE(blank, std::string::npos) << ver;
    EXPECT_EQ(ver.compare(blank + 2, 4, "OS: "), 0) << ver;
    // The parts are looked for independently, so their order is not checked. The leading line
    // feeds pin three of them to the start of a line.
    for (const char* part : {"\nOS build is ", "\nCPU: ", ", ID ", "\nTime now: "})
        EXPECT_NE(ver.find(part), std::string::npos) << part << "\n" << ver;
    // A fresh machine root reports build 19045, which the build table names.
    EXPECT_NE(ver.find("\nOS build is Windows 10 22H2 (x64) ("), std::string::npos) << ver;
    // This processor's family and model with the model table's short name.
    const cl::cpuid_info& cpu = cl::cpuid_record();
    // Built with the same helpers from the processor the test runs on, so no model is fixed in the
    // test. The closing parenthesis is left out, which allows further text after the short name.
    const std::string model = " (" + cl::cpu_family_model_text(cpu) + ", " +
                              cl::cpu_model_short_name(cpu.vendor_code, cpu.signature());
    EXPECT_NE(ver.find(model), std::string::npos) << model << "\n" << ver;
}

TEST(client_commands, openby_heads_the_opener_list)
{
    driver_fixture drv;
    // Checks the heading alone, so the test does not depend on which processes are listed after
    // it.
    EXPECT_EQ(drv.command("openby").rfind("the following processes have opened the device:\n", 0), 0u);
}

TEST(client_commands, dns_names_lists_type_name_and_count_once)
{
    driver_fixture drv;
    dns_names_take();
    dns_names_add(dns_query_key(28, "b.example"));
    dns_names_add(dns_query_key(1, "b.example"));
    dns_names_add(dns_query_key(1, "a.example"));
    dns_names_add(dns_query_key(1, "a.example"));
    dns_names_add(dns_query_key(1, ""));   // no name: not listed
    // The reply is a flat list of type, name and count. It is ordered by type and then name, not
    // by arrival: type 28 was added first and comes last. The name added twice appears once with
    // count 2.
    EXPECT_EQ(drv.command("dns_names"), "1,a.example,2,1,b.example,1,28,b.example,1");
    // Reading the list empties it, so a second command straight after has nothing to report.
    EXPECT_EQ(drv.command("dns_names"), "");
}

namespace {

// Two ports with chains, a third on the first one's chain, a fourth without.
void list_ports_and_records(driver_fixture& drv)
{
    // Both ports end with this function, before the caller releases the remaining records.
    test_port a(4, false), b(5, false);
    // A third port on the chain of the first, and one without a chain.
    ndis_client* sharing = client_table_add("sharing", false);
    port_chain_ref_assign(sharing->chain, &a.chain);
    ndis_client* bare = client_table_add("bare", false);
    const std::string json = drv.command("ports -json");
    EXPECT_EQ(json.rfind("[{\"port\":4,\"type\":\"LAN\",", 0), 0u) << json;
    // Three ports have a chain, but two of them share one, so two entries are listed. The port
    // without a chain gives none.
    EXPECT_EQ(count_of(json, "{\"port\":"), 2u) << json;
    EXPECT_NE(json.find("},{\"port\":5,"), std::string::npos) << json;
    EXPECT_EQ(json.back(), ']');
    const std::string text = drv.command("ports");
    EXPECT_EQ(text.rfind("Port 4:", 0), 0u) << text;
    EXPECT_EQ(count_of(text, "Port "), 2u) << text;

    const std::string stats = drv.command("port_stats -json");
    // Here the records are counted, not the chains: the sharing port and the one without a chain
    // have their own, which makes four.
    EXPECT_EQ(count_of(stats, "{\"port\":"), 4u) << stats;
    // These numbers are not the port numbers 4 and 5 from the listing above: the four records run
    // from 0 to 3.
    EXPECT_EQ(stats.rfind("[{\"port\":0,", 0), 0u) << stats;
    EXPECT_NE(stats.find("{\"port\":3,"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("port_nb"), std::string::npos) << stats;
    const std::string infos = drv.command("stat_infos");
    EXPECT_EQ(infos.front(), '[');
    EXPECT_EQ(infos.back(), ']');
    // The size is part of the search text, so a record that prints another size is not counted and
    // the total falls short of four.
    EXPECT_EQ(count_of(infos, "{\"size\":2328"), 4u) << infos;

    // Has to happen before the function returns: this port refers to the chain inside a, which is
    // destroyed at the closing brace.
    client_table_remove(sharing);
    client_table_remove(bare);
}

}  // namespace

TEST(client_commands, ports_lists_each_chain_once_and_port_stats_every_record)
{
    driver_fixture drv;
    list_ports_and_records(drv);
    // The records go with the driver's statics they are shared through.
    release_all_ports();
}



TEST(client_commands, an_ethernet_adapter_lists_its_map_and_its_ports)
{
    ports_test::ports_driver d;
    d.add(ndis_test::ethernet());
    ndis_client* p = ports_test::lan_port();
    // The port gets its chain by way of traffic, so a frame is sent before the chain is checked.
    ASSERT_TRUE(d.adapters[0]->protocol_send({{ports_test::outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    // A reference to the port's live record: the fields written below are what the next
    // adapter_info prints, with no step in between.
    stat_info& r = *p->info;
    r.ifindex = 12;
    r.router_mac.b = {2, 0x99, 0x88, 0x77, 0x66, 0x55};
    r.router_medium = 6;
    r.router_link_up = 1;
    const char16_t name[] = u"Heim";
    // Copies the four letters without the terminator, so the expected "Heim" relies on the rest of
    // conn_name already being zero.
    std::copy(name, name + 4, r.conn_name);
    const std::string json = command("adapter_info -json");
    EXPECT_EQ(json.rfind("[{\"Ifindex\":\"0xc\",\"MAC\":\"02:1a:2b:3c:4d:5e\",", 0), 0u) << json;
    const std::string v4_port = "\"Connections\":[{\"Routed\":\"true\",\"Traffic Shaping\":\"analyze\","
                                "\"Ifindex\":\"0xc\",\"IPv6\":\"false\",\"IP Addr\":\"192.168.1.10\","
                                "\"Subnet Mask\":\"255.255.255.0\",\"Router MAC\":\"02:99:88:77:66:55\","
                                "\"Router IP\":\"192.168.1.1\",\"Conn Name\":\"Heim\",\"UPnP Medium\":6,"
                                "\"UPnP link up\":\"true\"}]}]";
    // An "ends with" test: the last match must start exactly its own length before the end. The
    // connection is therefore the last thing in the list, with no further member or adapter after
    // it.
    EXPECT_EQ(json.size() - json.rfind(v4_port), v4_port.size()) << json;
    // An Ethernet adapter has no WWAN object, not even in JSON.
    EXPECT_EQ(json.find("WWAN"), std::string::npos);

    // Switches the same record to IPv6. The IPv4 fields stay filled, yet the output must take the
    // v6 address and prefix length and drop the subnet mask. The router MAC set above is not shown
    // either: zeros are printed in its place.
    r.is_ipv6 = 1;
    r.ts_state = 2;
    r.ip_addr_v6 = cl::ipv6_adr::from_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10});
    r.prefix_len = 64;
    r.router_ip_v6 = cl::ipv6_adr::from_groups({0xfe80, 0, 0, 0, 0, 0, 0, 1});
    const std::string v6 = command("adapter_info -json -inuse");
    EXPECT_NE(v6.find("\"Traffic Shaping\":\"shape\",\"Ifindex\":\"0xc\",\"IPv6\":\"true\","
                      "\"IP Addr\":\"2001:db8::10\",\"Prefix Length\":64,\"Router MAC\":\"00:00:00:00:00:00\","
                      "\"Router IP\":\"fe80::1\",\"Conn Name\":"),
              std::string::npos)
        << v6;
    EXPECT_EQ(v6.find("Subnet Mask"), std::string::npos) << v6;

    // Third value of the state: 2 printed "shape" above, 0 prints "ignore". It also shows that the
    // text form uses the same words as the JSON.
    r.ts_state = 0;
    const std::string text = command("adapter_info");
    EXPECT_EQ(text.rfind("Adapter 0\nIfindex=0xc", 0), 0u) << text;
    EXPECT_NE(text.find("Traffic Shaping=ignore"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(client_commands, idle_adapters_are_left_out_only_with_inuse)
{
    ports_test::ports_driver d;
    ndis::adapter_description zero_mac = ndis_test::ethernet();
    // First of two kinds of idle adapter that -inuse hides: one without a MAC. The second is the
    // Wi-Fi Direct adapter below; the plain adapter is idle too but stays listed.
    std::fill(zero_mac.mac, zero_mac.mac + 6, uint8_t(0));
    ndis::adapter_description direct = ndis_test::ethernet();
    direct.key_name = u"0002";
    direct.instance_name = u"Microsoft Wi-Fi Direct Virtual Adapter #2";
    direct.net_cfg_instance_id = u"{1A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    direct.mac[5] = 0x77;
    direct.if_index = 13;
    ndis::adapter_description plain = ndis_test::ethernet();
    plain.key_name = u"0003";
    plain.instance_name = u"Plain Adapter";
    plain.net_cfg_instance_id = u"{2A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    plain.mac[5] = 0x78;
    plain.if_index = 14;
    d.add(zero_mac);
    d.add(direct);
    d.add(plain);
    ASSERT_EQ(adapter_list.size(), 3u);
    const std::string all = command("adapter_info -json");
    EXPECT_EQ(count_of(all, "\"Connections\":[]"), 3u) << all;
    const std::string in_use = command("adapter_info -json -inuse");
    EXPECT_EQ(count_of(in_use, "\"Connections\":[]"), 1u) << in_use;
    EXPECT_NE(in_use.find("Plain Adapter"), std::string::npos) << in_use;
    // Text form: the numbers stay those of the list.
    const std::string text = command("adapter_info -inuse");
    // The plain adapter was added third and keeps number 2 although the two before it are hidden.
    // Numbering the printed entries instead would give 0.
    EXPECT_EQ(text.rfind("Adapter 2\n", 0), 0u) << text;
    EXPECT_EQ(count_of(text, "Adapter "), 1u) << text;

    // With a port, an adapter without MAC is always listed.
    ndis_client* p = ports_test::lan_port();
    p->info->interface_mac = {};
    cl::old_connection* bottom = adapter_list.front();
    // Ties the port to the first adapter, the one with the zero MAC, by hand. That one connection
    // is enough to bring the adapter back into the -inuse listing.
    p->first_link = bottom;
    const std::string with_port = command("adapter_info -json -inuse");
    EXPECT_EQ(count_of(with_port, "\"Routed\":"), 1u) << with_port;
    EXPECT_EQ(count_of(with_port, "\"MAC\":\"00:00:00:00:00:00\""), 1u) << with_port;
    // Undoes the link made by hand before the driver and its adapters are torn down.
    p->first_link = nullptr;
}

TEST(client_commands, a_mobile_broadband_adapter_shows_its_wwan_map)
{
    ports_test::ports_driver d;
    d.add(ndis_test::ethernet(ndis::medium_wireless_wan));
    ASSERT_EQ(adapter_list.size(), 1u);
    // Empty map: the object only in JSON.
    EXPECT_NE(command("adapter_info -json").find("\"WWAN\":{}}]"), std::string::npos);
    EXPECT_EQ(command("adapter_info").find("WWAN"), std::string::npos);
    // Fills the adapter's map directly. The pairs then appear as members of the WWAN object in
    // JSON and as Name=value in the text form.
    adapter_info_merge(adapter_list.front(), 1, {{"Provider", u"Telekom"}, {"Radio", u"On"}});
    EXPECT_NE(command("adapter_info -json").find("\"WWAN\":{\"Provider\":\"Telekom\",\"Radio\":\"On\"}}]"),
              std::string::npos);
    EXPECT_NE(command("adapter_info").find("Provider=Telekom"), std::string::npos);
}

// The flags can be set together, and the order of the rules decides: raw IP wins over WAN, WAN
// over Wi-Fi, and LAN is left when none is set. The row {0, 1, 1} is therefore "WAN", not "WIFI".
TEST(client_commands, the_medium_label_takes_the_first_rule_that_matches)
{
    struct row {
        uint8_t raw_ip, wan, wifi;
        const char* label;
    } rows[] = {
        {1, 1, 1, "WWAN"}, {1, 0, 1, "WWAN"}, {0, 1, 1, "WAN"}, {0, 0, 1, "WIFI"}, {0, 0, 0, "LAN"},
    };
    for (const row& r : rows) {
        stat_info s{};
        s.is_raw_ip = r.raw_ip;
        s.is_wan_adapter = r.wan;
        s.is_wifi = r.wifi;
        // The flags are printed to tell which row failed; without the casts a uint8_t would be
        // printed as a character.
        EXPECT_EQ(port_medium_label(s), r.label) << int(r.raw_ip) << int(r.wan) << int(r.wifi);
    }
}

namespace {

void bridged_flags_of_a_chain()
{
    test_port port(3, false);
    struct bridged_row {
        const char* name;
        uint32_t type;
        cl::ip_adr address, router;
        uint8_t compatibility, bridged;
    } bridged_rows[] = {
        {"public address behind a router", 6, {{84, 1, 2, 3}}, {{84, 1, 2, 1}}, 0, 1},
        {"private address", 6, {{192, 168, 1, 10}}, {{192, 168, 1, 1}}, 0, 0},
        {"172.16/12", 6, {{172, 31, 0, 5}}, {{172, 31, 0, 1}}, 0, 0},
        {"172.32 is public", 6, {{172, 32, 0, 5}}, {{172, 32, 0, 1}}, 0, 1},
        {"no router", 6, {{84, 1, 2, 3}}, {}, 0, 0},
        {"no address", 6, {}, {{84, 1, 2, 1}}, 0, 0},
        {"compatibility mode", 6, {{10, 0, 0, 2}}, {{10, 0, 0, 1}}, 1, 1},
        {"not a LAN", 23, {{10, 0, 0, 2}}, {{10, 0, 0, 1}}, 0, 1},
    };
    for (const bridged_row& r : bridged_rows) {
        // One record serves all rows, so every input is set again each time; a field left out
        // would keep the value of the row before.
        stat_info& s = *port.client.info;
        s.interface_type = r.type;
        s.ip_addr = r.address;
        s.router_ip = r.router;
        s.compatibility = r.compatibility;
        // Starts from the opposite of the expected value, so a row passes only if the function
        // really wrote the flag, for 0 as well as for 1.
        s.is_bridged = uint8_t(1 - r.bridged);
        port_update_lan_flag(s, &port.chain);
        EXPECT_EQ(s.is_bridged, r.bridged) << r.name;
    }
}

}  // namespace

TEST(client_commands, the_interface_type_sets_the_lan_flag_and_a_chain_the_bridged_flag)
{
    struct row {
        uint32_t type;
        uint8_t routed;
    } rows[] = {{6, 1}, {71, 1}, {23, 0}, {108, 0}, {243, 0}, {244, 0}, {131, 1}, {0, 1}};
    // Types 23, 108, 243 and 244 clear the flag; the others tried, 0 among them, set it. The flag
    // is preset to the wrong value, so leaving it untouched fails.
    for (const row& r : rows) {
        stat_info s{};
        s.is_routed = uint8_t(1 - r.routed);
        s.interface_type = r.type;
        port_update_lan_flag(s, nullptr);
        EXPECT_EQ(s.is_routed, r.routed) << r.type;
        EXPECT_EQ(s.is_bridged, 0) << "no chain: the bridged flag stays " << r.type;
    }

    // With a chain, the bridged flag is worked out again.
    driver_fixture drv;
    // The port and its chain live inside this call and are gone when the records are released
    // below.
    bridged_flags_of_a_chain();
    // The records go with the driver's statics they are shared through.
    release_all_ports();
}

// Command text comes from any program that opens the device.
TEST(client_commands, hostile_command_text)
{
    driver_fixture drv;
    const std::string long_text(30000, 'x');
    // Unknown or repeated options are ignored, not refused. Options are case-sensitive: "-JSON"
    // gives the empty text form, where "-json" would give "[]". A semicolon separates commands,
    // and their replies are joined in order. echo skips leading tabs as it does spaces.
    struct row {
        std::string line, reply;
    } rows[] = {
        {"echo " + long_text, long_text + "\n"},
        {"echo \t\ttabs first", "tabs first\n"},
        {"ports -json -json -raw -inuse junk", "no ports currently open.\n"},
        {"port_stats --json", "no port_stats currently in use.\n"},
        {"adapter_info -JSON", ""},
        {"stat_infos -json extra", "[]"},
        {"pcnt pcnt pcnt", disabled_warning + zero_report},
        {"version;echo a;echo b", "13.10.3004\na\nb\n"},
    };
    zero_counters();
    for (const row& r : rows)
        EXPECT_EQ(drv.command(r.line), r.reply) << r.line.substr(0, 40);
    // Characters outside ASCII come back as they went in (the fixture shows
    // them as '?').
    EXPECT_EQ(drv.command("echo \xc3\xa4"), "??\n");
}
