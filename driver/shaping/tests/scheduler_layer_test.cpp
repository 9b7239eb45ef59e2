// scheduler_layer_test.cpp: the scheduler layer of a LAN port on the
// simulated Ethernet adapter: class and filter commands through the control
// device reach the port's class sets, frames through the chain are
// classified and counted, the drop class drops, and the sets are written
// to settings.ini and read again by the next chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ini/cached_ini.h"
#include "common/packet/checksum.h"
#include "common/packet/tests/packet_builder.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/driver_statics.h"
#include "driver/port/port_chain.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/ts_schedule.h"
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

namespace {
std::string file_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A started driver with a LAN port whose chain is built, and the port's
// number as commands begin with it.
struct port_under_test {
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = open_port(a);
    std::string n = std::to_string(p->chain->number) + " ";
};

void zero_packet_counters()
{
    packet_counters& c = global_packet_counters;
    // Every count, also those other tests of the same process raised.
    for (std::atomic<uint64_t>* a :
         {&c.tx_in, &c.rx_in, &c.tx_out, &c.rx_out, &c.tx_lso, &c.tx_lso_bytes, &c.tx_all, &c.tx_all_bytes,
          &c.rx_rsc, &c.rx_rsc_bytes, &c.rx_all, &c.rx_all_bytes, &c.zero_copy, &c.copied, &c.tx_resent_drop,
          &c.tx_rwin_expand_insert, &c.tx_drop_queue, &c.tx_max_queue, &c.tx_wan_arp, &c.tx_purge, &c.tx_ping_insert,
          &c.tx_talk_insert, &c.rx_drop_queue, &c.rx_ping_reply, &c.rx_net_talk, &c.rx_expand_rwin})
        a->store(0);
}

// Counting on from zero, and a limit class "slow" that lets one 40-byte
// segment a second go to TCP port 80.
void count_from_zero_with_slow_port_80(const std::string& n)
{
    the_global_settings()->global_counters = true;
    zero_packet_counters();
    command(n + "limit class slow -speed 40");
    command(n + "limit filter -A -tcp-dport 80 -c slow");
}
}  // namespace

TEST(scheduler_layer, key_and_section_commands_edit_settings_ini_user_ini_and_files_of_the_program_data_folder)
{
    port_under_test t;
    ndis::sim_adapter& a = t.a;
    ports_driver& d = t.d;
    const std::string& n = t.n;
    const std::filesystem::path folder = d.drv.root.path() / "c" / "ProgramData" / "Korvalune";
    struct row {
        const char* line;
        const char* reply;
    } rows[] = {
        {"setkey", "error: specify a section.\n"},
        {"setkey box", "error: specify a key.\n"},
        {"setkey box size", "error: specify a value.\n"},
        {"setkey box size \"2 m\" ignored", ""},
        {"querykey box size", "size=2 m\n"},
        {"querykey box absent", ""},
        {"setkey User.ini/box colour red", ""},
        {"querykey user.ini/box colour", "colour=red\n"},
        {"querykey box colour", ""},
        {"delkey box size", ""},
        {"querykey box size", ""},
        {"delkey box", "error: specify a key.\n"},
        {"addkey", "please specify a section.\n"},
        {"addkey list", "please specify a key.\n"},
        {"addkey list game.exe", "key set.\n"},
        {"addkey list GAME.EXE", "key already existant.\n"},
        {"addkey list \" game.exe \"", "key already existant.\n"},
        {"querysect", "error: specify a section.\n"},
        {"showsect", "please specify a section.\n"},
        {"querysect list", "game.exe\n"},
        {"setkey own.ini/s k v", ""},
        {"querysect own.ini/s", "k=v\n"},
        {"set_port_prio", "error: specify a section.\n"},
        {"set_port_prio lports_high 80,443", ""},
        {"query_port_prio lports_high", "80,443\n"},
        {"set_port_prio lports_high", ""},
        {"query_port_prio lports_high", ""},
        {"querykey settings.ini/list game.exe", ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(command(n + r.line), r.reply) << r.line;
    const std::string own_ini = (folder / "own.ini").string();
    EXPECT_EQ(command(n + "showsect own.ini/s"),
              "file C:\\ProgramData\\Korvalune\\own.ini, section [s] contains:\nk=v\n");
    // The separate file was written back when the command released it.
    EXPECT_NE(file_text(folder / "own.ini").find("k=v"), std::string::npos);
    // A name that leaves the folder, names a drive or a folder is refused,
    // for every command that takes a file.
    const char* refused[] = {"../own.ini", "..", "C:own.ini", "sub\\own.ini", "\"\"", "own?.ini"};
    const char* commands[] = {"setkey %s/s k v", "delkey %s/s k", "addkey %s/s k", "querykey %s/s k",
                              "showsect %s/s", "querysect %s/s", "set_port_prio %s/s 1", "query_port_prio %s/s"};
    for (const char* name : refused)
        for (const char* c : commands) {
            char line[128];
            std::snprintf(line, sizeof line, c, name);
            const std::string reply = command(n + line);
            EXPECT_NE(reply.find("is not the name of a file in the program-data folder.\n"), std::string::npos)
                << line << ": " << reply;
        }
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "own.ini"));
    d.drv.clock.advance_ms(3000);
    run_slow_jobs();
    EXPECT_NE(settings_text(d.drv.root.path()).find("[list]\r\ngame.exe"), std::string::npos);
    EXPECT_NE(file_text(folder / "user.ini").find("colour=red"), std::string::npos);
    expect_clean(a);
}

TEST(scheduler_layer, reload_refuses_an_unknown_option)
{
    port_under_test t;
    ndis::sim_adapter& a = t.a;
    const std::string& n = t.n;
    EXPECT_EQ(command(n + "reload -x"), "unrecognized option '-x'.\n");
    EXPECT_EQ(command(n + "reload -filter -x"), "unrecognized option '-x'.\n");
    const std::string help = command(n + "help");
    EXPECT_NE(help.find("\nset_port_prio <section> <value>\n          Set ports for priority <section> to <value>.  "
                        "Valid <section>s are:\n          \"[lr]ports_(higher|high|normal|low|lowest)\".\n"),
              std::string::npos)
        << help;
    expect_clean(a);
}

// What the scheduler takes out of the flow is counted where "pcnt" looks:
// the drop class, a full queue and the packets still queued when the port
// goes; nothing stays held.
TEST(scheduler_layer, packets_dropped_or_purged_are_counted_for_pcnt)
{
    port_under_test t;
    ndis_client* p = t.p;
    ndis::sim_adapter& a = t.a;
    const std::string& n = t.n;
    count_from_zero_with_slow_port_80(n);
    command(n + "filter -A -tcp-dport 25 -c drop");
    p->info->ts_state = 2;
    // Room for three of the segments as the port's estimator sizes them on
    // the line.
    estimator_packet segment;
    segment.ip_len = 40;
    segment.tcp = true;
    p->chain->keeper->queue_limit = 3 * p->chain->keeper->estimator->wire_size(segment);
    std::vector<ndis::frame> frames(8, tcp_out(80));
    frames.push_back(tcp_out(25));
    ASSERT_TRUE(a.protocol_send({frames}));
    const std::string counts = command("pcnt");
    EXPECT_NE(counts.find("tx packets: in=9, out=2, drop_queue=1, max_queue=3; diff=3\n"), std::string::npos)
        << counts;
    // The three that wait go with the port.
    client_table_remove(p);
    run_slow_jobs();
    const std::string after = command("pcnt");
    EXPECT_NE(after.find("purge=3"), std::string::npos) << after;
    EXPECT_NE(after.find("; diff=0\n"), std::string::npos) << after;
    the_global_settings()->global_counters = false;
}

TEST(scheduler_layer, the_after_dump_points_write_what_leaves_the_chain)
{
    port_under_test t;
    ndis_client* p = t.p;
    ndis::sim_adapter& a = t.a;
    global_settings& g = *the_global_settings();
    collected_trace dump;
    cl::tracer_add(&g.dump_list, &dump);
    EXPECT_EQ(command("dump out"), "dump out (12)\ndump data: outgoing after, incoming after.\n");
    ASSERT_TRUE(a.protocol_send({{tcp_out(80)}}));
    ASSERT_TRUE(a.wire_receive({{with_ip_checksum(inbound({8, 8, 4, 4}))}}));
    const std::string text = dump.take();
    EXPECT_NE(text.find("\nTX " + std::to_string(p->chain->number) + ": "), std::string::npos) << text;
    EXPECT_NE(text.find("\nRX " + std::to_string(p->chain->number) + ": "), std::string::npos) << text;
    EXPECT_NE(text.find("8.8.4.4"), std::string::npos) << text;
    command("dump off");
    ASSERT_TRUE(a.protocol_send({{tcp_out(80)}}));
    EXPECT_EQ(dump.take(), "");
    cl::tracer_remove(&g.dump_list, &dump);
    expect_clean(a);
}

// A connection keeps the class its filter gave it: every segment it sends
// counts in that class, in "cstat" as in "classes", also after the filters
// were reloaded.
TEST(scheduler_layer, a_tcp_connection_keeps_its_class_and_the_class_counts_its_segments)
{
    port_under_test t;
    ndis_client* p = t.p;
    ndis::sim_adapter& a = t.a;
    const std::string& n = t.n;
    command(n + "class web -prio 5");
    command(n + "filter -A -tcp-dport 80 -c web");
    ASSERT_TRUE(a.protocol_send({{tcp_out(80, 0x02)}}));   // SYN
    ASSERT_TRUE(a.protocol_send({{tcp_out(80), tcp_out(80)}}));
    EXPECT_EQ(command(n + "reload -filter"), "filter settings reloaded.\n");
    ASSERT_TRUE(a.protocol_send({{tcp_out(80)}}));
    ASSERT_EQ(p->chain->analyze->tcp.size(), 1u);
    EXPECT_EQ(con_class_name(*p->chain->analyze->tcp.begin()->second), u"web");
    const traffic_class& web = *limit_set_find_class(p->chain->schedule->reg_set, u"web");
    EXPECT_EQ(web.packets_sent, 4u);
    EXPECT_EQ(web.bytes_sent, 160u);
    EXPECT_NE(command(n + "cstat web").find("  sent                4 ("), std::string::npos);
    const std::string table = command(n + "classes");
    EXPECT_NE(table.find("web              4   160"), std::string::npos) << table;
    expect_clean(a);
}

TEST(scheduler_layer, the_shaping_state_text_that_cstat_shows)
{
    port_under_test t;
    global_settings& g = *the_global_settings();
    struct row {
        int32_t state, passthru;
        bool tx, rx, always, fixed;
        const char* text;
    } rows[] = {
        {0, 0, true, true, true, false, "shaping is disabled"},
        {1, 0, true, true, true, false, "shaping is inactive"},
        {2, 0, true, true, true, false, "shaping is active"},
        {2, 0, true, true, false, false, ""},
        {2, 0, true, true, false, true, "shaping is active; tx speed is fixed"},
        {2, 0, true, true, true, true, "shaping is active; tx speed is fixed"},
        {1, 0, true, true, true, true, "shaping is inactive"},
        {2, 0, false, true, true, false, "tx shaping is inactive"},
        {2, 0, false, true, true, true, "tx shaping is inactive"},
        {2, 0, true, false, true, true, "rx shaping is inactive"},
        {2, 0, false, false, true, false, "both rx and tx shaping are inactive"},
        {2, 3, true, true, true, false, "driver is in serializer passthru mode"},
        {1, 6, true, true, true, false, "driver is in ignore NBL mode"},
        {5, 0, true, true, true, false, ""},
    };
    const bool tx = g.tx_shape, rx = g.rx_shape;
    for (const row& r : rows) {
        t.p->info->ts_state = r.state;
        g.passthru = r.passthru;
        g.tx_shape = r.tx;
        g.rx_shape = r.rx;
        EXPECT_EQ(shaping_state_text(t.p->info, r.always, r.fixed), r.text) << r.state << " " << r.passthru << " " << r.fixed;
    }
    g.passthru = 0;
    g.tx_shape = tx;
    g.rx_shape = rx;
    t.p->info->ts_state = 1;
    expect_clean(t.a);
}

namespace {

// A TCP segment of the upload from this PC's port 40000 to 8.8.8.8 port 80
// (rx: from 8.8.8.8), with payload bytes and both checksums filled in.
ndis::frame upload_segment(bool rx, uint32_t seq, uint32_t ack, uint8_t flags, uint32_t payload = 0)
{
    packet_test::bytes t = packet_test::tcp_header(rx ? 80 : 40000, rx ? 40000 : 80, seq, ack, flags, 65535);
    t.resize(t.size() + payload, 'u');
    const std::initializer_list<uint8_t> own = {own_ip[0], own_ip[1], own_ip[2], own_ip[3]};
    const packet_test::bytes ip = rx ? packet_test::ipv4(cl::ip_proto_tcp, t, {8, 8, 8, 8}, own)
                                     : packet_test::ipv4(cl::ip_proto_tcp, t, own, {8, 8, 8, 8});
    ndis::frame f = rx ? ethernet_frame(own_mac, router_mac, 0x0800) : ethernet_frame(router_mac, own_mac, 0x0800);
    f.insert(f.end(), ip.begin(), ip.end());
    f = with_ip_checksum(f);
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    cl::set_transport_checksum(rd, false);
    return f;
}

// Sequence number and flags of a TCP frame, as the wire shows them.
std::pair<uint32_t, uint8_t> seq_and_flags(const ndis::frame& f)
{
    const uint8_t* tcp = f.data() + 14 + (f[14] & 0x0F) * 4u;
    return {cl::get_be32(tcp + 4), tcp[13]};
}

// The upload's segments among the frames that left on the wire (the pinger
// and the window limiter send frames of their own meanwhile).
std::vector<ndis::frame> upload_frames(const std::vector<ndis::frame>& wire)
{
    std::vector<ndis::frame> out;
    for (const ndis::frame& f : wire)
        if (f.size() >= 54 && f[12] == 0x08 && f[13] == 0x00 && f[23] == cl::ip_proto_tcp &&
            cl::get_be16(f.data() + 14 + (f[14] & 0x0F) * 4u) == 40000)
            out.push_back(f);
    return out;
}

}  // namespace

// A reset and a new SYN on the same ports while segments of an upload wait
// in a slow class: the new SYN replaces the connection at once, and the
// segments queued before go on without the freed record (no window rewrite
// or egress stamp reads it): they leave in their order once the class opens,
// or are purged with the port, and every one is counted. Reset and SYN from
// either side; the packet counters balance and "cstat" lists no purged
// packet as in queue.
TEST(scheduler_layer, segments_queued_for_a_connection_that_a_reset_and_new_syn_replaced_leave_or_are_purged)
{
    struct row {
        bool rst_from_peer, syn_from_peer, close_port;
    } rows[] = {
        {false, false, false}, {true, false, false}, {true, true, false}, {false, true, false},
        {false, false, true},  {true, true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "rst from peer " << r.rst_from_peer << ", syn from peer "
                                        << r.syn_from_peer << ", port closed " << r.close_port);
        port_under_test t;
        ndis_client* p = t.p;
        ndis::sim_adapter& a = t.a;
        const std::string& n = t.n;
        count_from_zero_with_slow_port_80(n);
        p->info->ts_state = 2;
        p->chain->keeper->queue_limit = 1 << 20;
        a.record(true);
        // Handshake and five data segments: all but the first wait.
        std::vector<ndis::frame> sent = {upload_segment(false, 1000, 0, tcp_syn)};
        ASSERT_TRUE(a.protocol_send({{sent.back()}}));
        ASSERT_TRUE(a.wire_receive({{upload_segment(true, 5000, 1001, tcp_syn | tcp_ack)}}));
        sent.push_back(upload_segment(false, 1001, 5001, tcp_ack));
        for (uint32_t i = 0; i < 5; ++i)
            sent.push_back(upload_segment(false, 1001 + 100 * i, 5001, tcp_ack | tcp_psh, 100));
        ASSERT_TRUE(a.protocol_send({{sent.begin() + 1, sent.end()}}));
        ASSERT_EQ(p->chain->analyze->tcp.size(), 1u);
        const tcp_con* old = p->chain->analyze->tcp.begin()->second;
        ASSERT_EQ(old->state, tcp_state_open);
        ASSERT_GE(limit_set_find_class(p->chain->schedule->lim_set, u"slow")->packets_in_queue, 5u);
        if (r.rst_from_peer) {
            ASSERT_TRUE(a.wire_receive({{upload_segment(true, 5001, 1501, tcp_rst | tcp_ack)}}));
        } else {
            sent.push_back(upload_segment(false, 1501, 5001, tcp_rst | tcp_ack));
            ASSERT_TRUE(a.protocol_send({{sent.back()}}));
        }
        if (r.syn_from_peer) {
            ASSERT_TRUE(a.wire_receive({{upload_segment(true, 70000, 0, tcp_syn)}}));
        } else {
            sent.push_back(upload_segment(false, 90000, 0, tcp_syn));
            ASSERT_TRUE(a.protocol_send({{sent.back()}}));
        }
        // A record of the new SYN took the old one's place.
        ASSERT_EQ(p->chain->analyze->tcp.size(), 1u);
        const tcp_con& fresh = *p->chain->analyze->tcp.begin()->second;
        EXPECT_EQ(r.syn_from_peer ? fresh.rx.isn : fresh.tx.isn, r.syn_from_peer ? 70000u : 90000u);
        EXPECT_EQ(fresh.state, tcp_state_init);

        if (r.close_port) {
            EXPECT_EQ(command(n + "close"), "port close initiated.\n");
            const std::string counts = command("pcnt");
            EXPECT_NE(counts.find("purge="), std::string::npos) << counts;
            EXPECT_NE(counts.find("tx packets: in=" + std::to_string(sent.size())), std::string::npos) << counts;
            EXPECT_EQ(counts.find("; diff=0\nrx packets"), counts.find("; diff=")) << counts;
            EXPECT_NE(counts.find("rx packets: in=" + std::to_string(1 + r.rst_from_peer + r.syn_from_peer)),
                      std::string::npos)
                << counts;
            const std::string classes = command(n + "limit cstat");
            EXPECT_EQ(classes.find("in queue"), std::string::npos) << classes;
        } else {
            command(n + "limit class slow -speed inf");
            std::vector<ndis::frame> wire;
            for (int i = 0; i < 100000 && (wire = upload_frames(a.wire_frames())).size() < sent.size(); ++i) {
                t.d.drv.clock.advance_ms(5);
                std::this_thread::yield();
            }
            // Every one left (their order within the flow is the scheduler's
            // concern, tested with it).
            ASSERT_EQ(wire.size(), sent.size());
            std::multiset<std::pair<uint32_t, uint8_t>> left, queued;
            for (size_t i = 0; i < sent.size(); ++i) {
                left.insert(seq_and_flags(wire[i]));
                queued.insert(seq_and_flags(sent[i]));
            }
            EXPECT_EQ(left, queued);
            const std::string counts = command("pcnt");
            const std::string tx = std::to_string(sent.size());
            EXPECT_NE(counts.find("tx packets: in=" + tx + ", out=" + tx + "; diff=0\n"), std::string::npos) << counts;
            EXPECT_NE(counts.find("; diff=0\nlow"), std::string::npos) << counts;
            EXPECT_EQ(command(n + "limit cstat slow").find("in queue"), std::string::npos);
        }
        a.record(false);
        the_global_settings()->global_counters = false;
        expect_clean(a);
    }
}
