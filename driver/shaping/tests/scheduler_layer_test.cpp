// scheduler_layer_test.cpp: the scheduler layer of a LAN port on the
// simulated Ethernet adapter: class and filter commands through the control
// device reach the port's class sets, frames through the chain are
// classified and counted, the drop class drops, and the sets are written
// to settings.ini and read again by the next chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ini/cached_ini.h"
#include "common/packet/tests/packet_builder.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/driver_statics.h"
#include "driver/port/port_chain.h"
#include "driver/shaping/scheduler_layer_standin.h"
#include "driver/port/tests/command_fixture.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

// The reply of a command line through the control device; a command that
// waits for the port's serializer completes on its worker.
std::string command(const std::string& line)
{
    command_test::text_request request(command_test::wide(line), 0x10000);
    request.send();
    for (int i = 0; i < 1000000 && !request.irp.completed; ++i)
        std::this_thread::yield();
    EXPECT_TRUE(request.irp.completed) << line;
    return request.reply();
}

// A TCP segment from this PC to 8.8.8.8 at a port.
ndis::frame tcp_out(uint16_t destination_port, uint8_t flags = 0x18)
{
    ndis::frame f = ethernet_frame(router_mac, own_mac, 0x0800);
    const packet_test::bytes ip = packet_test::ipv4(
        cl::ip_proto_tcp, packet_test::tcp_header(40000, destination_port, 1, 1, flags, 1000),
        {own_ip[0], own_ip[1], own_ip[2], own_ip[3]}, {8, 8, 8, 8});
    f.insert(f.end(), ip.begin(), ip.end());
    return f;
}

// The frame with its IPv4 header checksum filled in, as a received frame
// needs it to be accepted.
ndis::frame with_ip_checksum(ndis::frame f)
{
    uint32_t sum = 0;
    f[24] = f[25] = 0;
    for (size_t i = 14; i < 34; i += 2)
        sum += uint32_t(f[i]) << 8 | f[i + 1];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    f[24] = uint8_t(~sum >> 8);
    f[25] = uint8_t(~sum);
    return f;
}

// A LAN port whose chain the first frame built, with settings.ini and
// user.ini of the program-data folder bound as the settings loader binds
// them.
ndis_client* open_port(ndis::sim_adapter& a)
{
    settings_ini()->set_file(u"C:\\ProgramData\\Korvalune\\settings.ini", false);
    user_ini()->set_file(u"C:\\ProgramData\\Korvalune\\user.ini", true);
    ndis_client* p = lan_port();
    EXPECT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    EXPECT_NE(p->chain, nullptr);
    return p;
}

// Every list came back; nothing misused the adapter.
void expect_clean(const ndis::sim_adapter& a)
{
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
    EXPECT_EQ(ndis::misuse_count(), 0u);
}

std::string settings_text(const std::filesystem::path& root)
{
    std::ifstream in(root / "c" / "ProgramData" / "Korvalune" / "settings.ini", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(scheduler_layer, class_and_filter_commands_reach_the_port_through_the_control_device)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    ASSERT_NE(p->chain->schedule, nullptr);
    const std::string n = std::to_string(p->chain->number) + " ";
    EXPECT_EQ(command(n + "class web -prio 5 -speed 100000"),
              "class 'web' created.\nregular class settings saved.\nclass web -prio 5 -speed 100000,0\n");
    EXPECT_EQ(command(n + "class drop -weight 5"), "you cannot change the build-in class 'drop'.\n");
    EXPECT_EQ(command(n + "filter -A -tcp-dport 80,443 -c web"),
              "filter appended at the end.\nregular filter settings saved.\n");
    EXPECT_EQ(command(n + "filter"), " 0 rtc  -tcp-dport 80,443 -c web\n");
    EXPECT_EQ(command(n + "filter -X"), "filter command '-X' unrecognized, use -A, -I, -M, -R or -D.\n");
    // The limit set answers behind "limit".
    EXPECT_EQ(command(n + "limit class up -speed 1000"),
              "class 'up' created.\nlimit class settings saved.\nlimit class up -speed 1000\n");
    EXPECT_NE(limit_set_find_class(p->chain->schedule->lim_set, u"up"), nullptr);
    EXPECT_EQ(limit_set_find_class(p->chain->schedule->reg_set, u"up"), nullptr);
    // Options of reload and save are checked before anything happens.
    EXPECT_EQ(command(n + "reload -filter -all"), "unrecognized option '-all'.\n");
    EXPECT_EQ(command(n + "save -x"), "unrecognized option '-x'.\n");
    EXPECT_EQ(command(n + "reload -filter"), "filter settings reloaded.\n");
    EXPECT_EQ(command(n + "filter"), " 0 rtc  -tcp-dport 80,443 -c web\n");
    expect_clean(a);
}

TEST(scheduler_layer, frames_through_the_chain_count_for_their_filter_and_the_drop_class_drops)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    const std::string n = std::to_string(p->chain->number) + " ";
    command(n + "class web -prio 5");
    command(n + "filter -A -tcp-dport 80,443 -c web");
    command(n + "filter -A -tcp-dport 25 -c drop");
    command(n + "fstat -clear");
    ASSERT_TRUE(a.protocol_send({{tcp_out(80), tcp_out(80)}, {tcp_out(443)}, {tcp_out(25)}, {tcp_out(8080)}}));
    EXPECT_EQ(command(n + "fstat"), "Filter statistics                 sent       rcvd\n"
                                    "-tcp-dport 80,443 -c web\n"
                                    "                                     3          0\n"
                                    "-tcp-dport 25 -c drop\n"
                                    "                                     1          0\n"
                                    "\nno match                             1          0\n\n");
    // The dropped segment never reached the wire; the others did, unchanged.
    const std::vector<ndis::frame> wire = a.wire_frames();
    ASSERT_EQ(wire.size(), 5u);   // the opening frame and four segments
    EXPECT_EQ(wire[1], tcp_out(80));
    EXPECT_EQ(wire[3], tcp_out(443));
    EXPECT_EQ(wire[4], tcp_out(8080));
    EXPECT_EQ(p->info->tx_drops, 1u);
    traffic_class& drop = p->chain->schedule->reg_set.drop;
    EXPECT_EQ(drop.packets_queued_total, 1u);
    EXPECT_EQ(drop.bytes_queued_total, 40u);
    expect_clean(a);
}

TEST(scheduler_layer, temporary_priorities_through_the_port)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    const std::string n = std::to_string(p->chain->number) + " ";
    command(n + "class low -prio -3");
    EXPECT_EQ(command(n + "prio prot *BULK low"), "changed priority on 0 connections\n1 entry added, 1 entry total\n");
    EXPECT_EQ(command(n + "prio show"), "prot *BULK low\n1 entry\n");
    EXPECT_EQ(command(n + "prio clear"), "1 entry removed\n");
    // A new UDP connection takes the class of the first entry matching it.
    EXPECT_EQ(command(n + "prio udp *:40000 8.8.4.4:* low"),
              "changed priority on 0 connections\n1 entry added, 1 entry total\n");
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 4, 4})}}));
    ASSERT_FALSE(p->chain->analyze->udp.empty());
    traffic_class* low = limit_set_find_class(p->chain->schedule->reg_set, u"low");
    uint32_t prioritized = 0;
    for (const auto& [key, con] : p->chain->analyze->udp)
        if (con->cls == low && con->temp_prio) {
            ++prioritized;
            EXPECT_EQ(con_class_name(*con), u"low");   // what the connection listings show
        }
    EXPECT_EQ(prioritized, 1u);
    expect_clean(a);
}

TEST(scheduler_layer, classes_and_filters_of_commands_are_written_to_settings_ini)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    const std::string n = std::to_string(p->chain->number) + " ";
    command(n + "class web -prio 5 -speed 100000");
    command(n + "filter -A -tcp-dport 80,443 -c web");
    // The write-back a few seconds later.
    d.drv.clock.advance_ms(3000);
    run_slow_jobs();
    const std::string file = settings_text(d.drv.root.path());
    EXPECT_NE(file.find("[classes]"), std::string::npos) << file;
    EXPECT_NE(file.find("class=web -prio 5 -speed 100000,0"), std::string::npos) << file;
    EXPECT_NE(file.find("[filters]"), std::string::npos) << file;
    EXPECT_NE(file.find("filter=-tcp-dport 80,443 -c web"), std::string::npos) << file;
    expect_clean(a);
}

TEST(scheduler_layer, the_layers_own_words)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    const std::string n = std::to_string(p->chain->number) + " ";
    command(n + "class web -prio 5");
    command(n + "filter -A -tcp-dport 80 -c web");
    struct row {
        const char* line;
        const char* reply;
    } rows[] = {
        {"limit", "use 'kez limit help' for a list of available subcommands.\n"},
        {"save", "limit class settings saved.\nregular class settings saved.\nlimit filter settings saved.\n"
                 "regular filter settings saved.\n"},
        {"save -class", "limit class settings saved.\nregular class settings saved.\n"},
        {"save -filter", "limit filter settings saved.\nregular filter settings saved.\n"},
        {"save -class -x", "unrecognized option '-x'.\n"},
        {"showiplists", "no iplists loaded.\n"},
        {"showhomenet", ""},
        {"reload -iplist", "iplist settings reloaded.\nfilter settings are reloaded for all ports.\n"},
        {"reload", "filter settings reloaded.\n"},
        {"reload -homenet", ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(command(n + r.line), r.reply) << r.line;
    // The ip list reload's notification loaded the filters again.
    EXPECT_EQ(command(n + "filter"), " 0 rtc  -tcp-dport 80 -c web\n");
    // Help: the class sets' help, then the layer's own, then the next layers'.
    const std::string help = command(n + "help");
    const size_t classes = help.find("\nclass     add a new traffic class");
    const size_t own = help.find("\nreload    reload settings from ini file\n");
    const size_t last = help.find("\nshowiplists  show a list of all loaded iplists\nnetstat");
    EXPECT_NE(classes, std::string::npos) << help;
    EXPECT_LT(classes, own) << help;
    EXPECT_LT(own, last) << help;
    EXPECT_NE(last, std::string::npos) << help;
    expect_clean(a);
}

TEST(scheduler_layer, a_received_frame_of_the_drop_class_goes_no_further)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    const std::string n = std::to_string(p->chain->number) + " ";
    EXPECT_EQ(command(n + "filter -A -rx -udp-sport 53 -c drop"),
              "filter appended at the end.\nregular filter settings saved.\n");
    const ndis::frame dns = with_ip_checksum(inbound({8, 8, 8, 8}, 53));
    const ndis::frame web = with_ip_checksum(inbound({8, 8, 8, 8}, 443));
    ASSERT_TRUE(a.wire_receive({{dns, web}}, 0, 64));
    EXPECT_EQ(a.protocol_frames(), std::vector<ndis::frame>{web});
    EXPECT_EQ(p->info->rx_drops, 1u);
    const traffic_class& drop = p->chain->schedule->reg_set.drop;
    EXPECT_EQ(drop.packets_sent, 1u);   // the class's left counters
    EXPECT_EQ(drop.bytes_sent, 60u);
    expect_clean(a);
}

// Mode 3 runs a packet through the port's chain unanalysed: the scheduler
// leaves a packet the analysis did not stamp unclassified (its record was
// never written, and what it holds is an earlier packet's), so no filter
// counts it and a drop filter lets it pass.
TEST(scheduler_layer, passthru_3_passes_packets_unclassified)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    const std::string n = std::to_string(p->chain->number) + " ";
    command(n + "class web -prio 5");
    // Every received packet: nothing but the direction to match on.
    command(n + "filter -A -rx -c web");
    const traffic_filter& every = p->chain->schedule->reg_set.filters.front();
    const ndis::frame dns = with_ip_checksum(inbound({8, 8, 8, 8}, 53));
    struct row {
        int32_t passthru;
        uint64_t counted;
    };
    for (const row& r : {row{0, 1}, row{3, 0}, row{0, 1}}) {
        the_global_settings()->passthru = r.passthru;
        analysis_vars_refresh();   // as the analysis tick does
        const uint64_t before = every.rx_matches;
        const size_t passed = a.protocol_frames().size();
        ASSERT_TRUE(a.wire_receive({{dns}}));
        EXPECT_EQ(a.protocol_frames().size(), passed + 1) << r.passthru;
        EXPECT_EQ(every.rx_matches - before, r.counted) << r.passthru;
    }
    the_global_settings()->passthru = 0;
    analysis_vars_refresh();
    expect_clean(a);
}

TEST(scheduler_layer, user_priority_keys_that_settings_ini_holds_leave_user_ini)
{
    ports_driver d;
    const std::filesystem::path folder = d.drv.root.path() / "c" / "ProgramData" / "Korvalune";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "settings.ini", std::ios::binary) << "[highprogs]\r\nbrowser.exe=1\r\n";
    std::ofstream(folder / "user.ini", std::ios::binary)
        << "[highprogs]\r\nBrowser.exe=1\r\ngame.exe=1\r\n[lowprots]\r\nbrowser.exe=1\r\n";
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    EXPECT_EQ(command(std::to_string(p->chain->number) + " reload"), "filter settings reloaded.\n");
    d.drv.clock.advance_ms(3000);
    run_slow_jobs();
    std::ifstream in(folder / "user.ini", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string user = text.str();
    EXPECT_EQ(user.find("Browser.exe"), std::string::npos) << user;   // the same key without regard to case
    EXPECT_NE(user.find("game.exe=1"), std::string::npos) << user;
    EXPECT_NE(user.find("[lowprots]\r\nbrowser.exe=1"), std::string::npos) << user;   // another section
    expect_clean(a);
}
