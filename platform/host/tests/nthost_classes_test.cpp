// nthost_classes_test.cpp: classes, filters and temporary priorities from
// outside: scripts/run starts nthost with the driver, the frame tool sends
// a route record and opens the LAN port, and kez's class, filter, fstat and
// prio commands answer through the port's scheduler layer; frames the tool
// injects count for their filter, settings.ini holds what the commands
// wrote, and the filters come back after a restart of the driver with the
// rest of the file kept byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/tests/run_fixture.h"
#include "platform/host/tests/test_frames.h"

namespace {

using namespace host_test;

// A frame from the port's address 192.168.1.10 to 8.8.8.8: IPv4 with the
// transport header and payload given.
bytes frame_out(uint8_t protocol, const bytes& transport)
{
    bytes f = ethernet_head(true, router_mac, 0x0800);
    const uint32_t ip_length = uint32_t(20 + transport.size());
    const uint8_t ip[20] = {0x45, 0, uint8_t(ip_length >> 8), uint8_t(ip_length), 0, 1, 0x40, 0, 64, protocol, 0, 0,
                            192,  168, 1, 10, 8, 8, 8, 8};
    f.insert(f.end(), ip, ip + 20);
    f.insert(f.end(), transport.begin(), transport.end());
    while (f.size() < 60)
        f.push_back(0);
    return f;
}

bytes udp_out(uint16_t port)
{
    return frame_out(17, {0x9C, 0x40, uint8_t(port >> 8), uint8_t(port), 0, 16, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
}

// A TCP segment with 10 bytes of data.
bytes tcp_out(uint16_t port)
{
    bytes t = {0x9C, 0x41, uint8_t(port >> 8), uint8_t(port), 0, 0, 0, 1, 0, 0, 0, 1,
               0x50, 0x18, 0x10, 0x00, 0,    0,    0,    0};
    t.resize(30, 'x');
    return frame_out(6, t);
}

// The driver writes settings.ini two seconds after a change; the host runs
// on the real clock, so the test looks at the file until it holds the text.
std::string wait_for_text(const std::filesystem::path& path, const std::string& wanted)
{
    std::string text;
    for (int i = 0; i < 300; ++i) {
        text = file_bytes(path);
        if (text.find(wanted) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return text;
}

// The route record for the simulated adapter and one frame: port 0 opens.
void open_port(const run_host& host)
{
    pinger_off();
    ASSERT_EQ(run({ndisframe, "route", "0001"}).code, 0);
    ASSERT_EQ(host.inject({udp_out(53)}, true, "open.pcap"), 0);
    const std::string ports = kez_says("ports");
    ASSERT_NE(ports.find("is_port_open=1"), std::string::npos) << ports;
}

}  // namespace

TEST(scripts_run_classes, class_filter_and_prio_commands_answer_through_the_port)
{
    // A first start makes the program-data folder; then the user's
    // settings.ini with a comment and a section the driver does not know.
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    host.stop();
    const std::filesystem::path settings = host.data_dir / "settings.ini";
    ASSERT_TRUE(std::filesystem::exists(host.data_dir / "global.ini"));
    const std::string foreign = "; kept as it is\r\n[mine]\r\nunknown_key=1\r\n";
    std::ofstream(settings, std::ios::binary) << foreign;
    {
        const result started = host.start();
        ASSERT_EQ(started.code, 0) << started.out;
        open_port(host);

        EXPECT_EQ(kez_says("0 class web -prio 5 -speed 100000"),
                  "class 'web' created.\nregular class settings saved.\nclass web -prio 5 -speed 100000,0\n");
        const std::string file = wait_for_text(settings, "class=web -prio 5 -speed 100000,0");
        EXPECT_NE(file.find("[classes]\r\nclass=web -prio 5 -speed 100000,0\r\n"), std::string::npos) << file;
        EXPECT_EQ(kez_says("0 class drop -weight 5"), "you cannot change the build-in class 'drop'.\n");

        EXPECT_EQ(kez_says("0 filter -A -tcp-dport 80,443 -c web"),
                  "filter appended at the end.\nregular filter settings saved.\n");
        EXPECT_EQ(kez_says("0 filter"), " 0 rtc  -tcp-dport 80,443 -c web\n");
        EXPECT_EQ(kez_says("0 filter -X"), "filter command '-X' unrecognized, use -A, -I, -M, -R or -D.\n");

        // Three segments to port 80 count for the filter; one to 25 for none.
        kez_says("0 fstat -clear");
        const std::filesystem::path in = host.root.path() / "tcp.pcap";
        write_pcap(in, {tcp_out(80), tcp_out(80), tcp_out(80), tcp_out(25)});
        EXPECT_EQ(run({ndisframe, "inject", "0001", "protocol", in.string()}).out, "ndisframe: injected 4 frames\n");
        EXPECT_EQ(kez_says("0 fstat"), "Filter statistics                 sent       rcvd\n"
                                       "-tcp-dport 80,443 -c web\n"
                                       "                                     3          0\n"
                                       "\nno match                             1          0\n\n");

        EXPECT_EQ(kez_says("0 class low -prio -3"),
                  "class 'low' created.\nregular class settings saved.\nclass low -prio -3\n");
        EXPECT_EQ(kez_says("0 prio prot *BULK low"), "changed priority on 0 connections\n1 entry added, 1 entry total\n");
        EXPECT_EQ(kez_says("0 prio show"), "prot *BULK low\n1 entry\n");
        EXPECT_EQ(kez_says("0 prio clear"), "1 entry removed\n");

        wait_for_text(settings, "filter=-tcp-dport 80,443 -c web");
        const std::string stopped = host.stop();
        EXPECT_NE(stopped.find("nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding\n"), std::string::npos)
            << stopped;
    }
    // Written back as UTF-8 (its byte-order mark on a line of its own
    // first), the user's lines next, byte for byte.
    const std::string utf8_start = "\xEF\xBB\xBF\r\n";
    const std::string saved = file_bytes(settings);
    EXPECT_EQ(saved.rfind(utf8_start + foreign, 0), 0u) << saved;
    EXPECT_NE(saved.find("[filters]\r\nfilter=-tcp-dport 80,443 -c web\r\n"), std::string::npos) << saved;

    // The driver started again reads the classes and filters back.
    const result again = host.start();
    ASSERT_EQ(again.code, 0) << again.out;
    open_port(host);
    EXPECT_EQ(kez_says("0 filter"), " 0 rtc  -tcp-dport 80,443 -c web\n");
    const std::string cstat = kez_says("0 cstat");
    EXPECT_NE(cstat.find("web"), std::string::npos) << cstat;
    EXPECT_NE(cstat.find("low"), std::string::npos) << cstat;
    host.stop();
    EXPECT_EQ(file_bytes(settings).rfind(utf8_start + foreign, 0), 0u);
}

TEST(scripts_run_classes, list_references_read_their_sections_in_the_running_driver)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    host.stop();
    std::ofstream(host.data_dir / "settings.ini", std::ios::binary)
        << "[myports]\r\nfirst=5000:5010\r\nsecond=6000\r\n[progs]\r\nbrowser.exe\r\n";
    std::ofstream(host.data_dir / "user.ini", std::ios::binary) << "[games]\r\nudp=27015:27030\r\n";
    const result started = host.start();
    ASSERT_EQ(started.code, 0) << started.out;
    open_port(host);

    EXPECT_EQ(kez_says("0 class web -prio 5"), "class 'web' created.\nregular class settings saved.\nclass web -prio 5\n");
    EXPECT_EQ(kez_says("0 filter -A -udp-dport @myports -c web"),
              "filter appended at the end.\nregular filter settings saved.\n");
    EXPECT_EQ(kez_says("0 filter -A -udp-dport @user.ini/games -c web"),
              "filter appended at the end.\nregular filter settings saved.\n");
    // Neither is switched off: both read their ranges.
    EXPECT_EQ(kez_says("0 filter"), " 0 rtc  -udp-dport @myports -c web\n 1 rtc  -udp-dport @user.ini/games -c web\n");
    // A section of program names is no list of protocol names.
    EXPECT_EQ(kez_says("0 filter -A -l7-prot @progs -c web"), "l7-protocol 'browser.exe' unrecognized\n");

    // Datagrams to 5005 and 27020 count for the two filters, 7000 for none.
    kez_says("0 fstat -clear");
    const std::filesystem::path in = host.root.path() / "udp.pcap";
    write_pcap(in, {udp_out(5005), udp_out(27020), udp_out(7000)});
    EXPECT_EQ(run({ndisframe, "inject", "0001", "protocol", in.string()}).out, "ndisframe: injected 3 frames\n");
    EXPECT_EQ(kez_says("0 fstat"), "Filter statistics                 sent       rcvd\n"
                                   "-udp-dport @myports -c web\n"
                                   "                                     1          0\n"
                                   "-udp-dport @user.ini/games -c web\n"
                                   "                                     1          0\n"
                                   "\nno match                             1          0\n\n");
    host.stop();
}

namespace {

// A DNS query for a.example (or its answer 192.0.2.7) between a local port
// and 8.8.4.4:53.
bytes dns_frame(bool query, uint16_t local_port)
{
    bytes m = {0x12, 0x34, uint8_t(query ? 0x01 : 0x81), uint8_t(query ? 0x00 : 0x80), 0, 1, 0, uint8_t(query ? 0 : 1), 0, 0,
               0,    0,    1,    'a',  7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    if (!query) {
        const bytes answer = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 7};
        m.insert(m.end(), answer.begin(), answer.end());
    }
    return udp_flow_frame(query, {8, 8, 4, 4}, local_port, 53, m);
}

// The cons line of the UDP connection from the local port, empty when none.
std::string cons_line(uint16_t local_port)
{
    const std::string local = ":" + std::to_string(local_port) + " ";
    for (const std::string& line : lines_of(kez_says("0 cons -show:l7c -raw -udp")))
        if (line.find(local) != std::string::npos)
            return line;
    return {};
}

}  // namespace

// A temporary priority entry for a protocol reaches a connection when its
// detection recognises the protocol, and a UDP connection whose detection
// ended is settled in a class that "prio udp" can change.
TEST(scripts_run_classes, protocol_priorities_and_settled_udp_connections)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    open_port(host);
    EXPECT_EQ(kez_says("0 class low -prio -3"),
              "class 'low' created.\nregular class settings saved.\nclass low -prio -3\n");
    EXPECT_EQ(kez_says("0 class web -prio 5"), "class 'web' created.\nregular class settings saved.\nclass web -prio 5\n");
    EXPECT_EQ(kez_says("0 prio prot DNS_C low"), "changed priority on 0 connections\n1 entry added, 1 entry total\n");
    ASSERT_EQ(host.inject({dns_frame(true, 40001)}, true, "query.pcap"), 0);
    ASSERT_EQ(host.inject({dns_frame(false, 40001)}, false, "answer.pcap"), 0);
    const std::string recognised = cons_line(40001);
    EXPECT_NE(recognised.find("DNS_C"), std::string::npos) << recognised;
    EXPECT_NE(recognised.find("low"), std::string::npos) << recognised;
    EXPECT_EQ(kez_says("0 prio clear"), "1 entry removed\n");

    // A filter that classifies packet by packet (its length condition)
    // stores no class while detection runs; once it ended (the third
    // datagram finds every step done) the connection is settled.
    EXPECT_EQ(kez_says("0 filter -A -udp-dport 53 -length 0:1500 -c web"),
              "filter appended at the end.\nregular filter settings saved.\n");
    ASSERT_EQ(host.inject({dns_frame(true, 40002)}, true, "query2.pcap"), 0);
    ASSERT_EQ(host.inject({dns_frame(false, 40002)}, false, "answer2.pcap"), 0);
    ASSERT_EQ(host.inject({dns_frame(true, 40002), dns_frame(true, 40002)}, true, "again.pcap"), 0);
    const std::string settled = cons_line(40002);
    EXPECT_EQ(settled.find("working"), std::string::npos) << settled;
    EXPECT_EQ(kez_says("0 prio udp *:40002 * low"), "changed priority on 1 connection\n1 entry added, 1 entry total\n");
    host.stop();
}

namespace {

// A QUIC client hello (old header form, version Q043) whose SNI tag
// carries the name given, from a local port to 203.0.113.9:443.
bytes quic_hello(uint16_t local_port, const std::string& server_name)
{
    auto le = [](bytes& b, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    const std::string values = "x1x1" + server_name;
    bytes chlo = {'C', 'H', 'L', 'O', 2, 0, 0, 0, 'V', 'E', 'R', 0};
    le(chlo, 4, 4);
    chlo.insert(chlo.end(), {'S', 'N', 'I', 0});
    le(chlo, uint32_t(values.size()), 4);
    chlo.insert(chlo.end(), values.begin(), values.end());
    bytes d = {0x0D, 'c', 'c', 'c', 'c', 'c', 'c', 'c', 'c', 'Q', '0', '4', '3'};
    d.insert(d.end(), 12, 'h');
    d.insert(d.end(), {0x00, 0xA0, 1});
    le(d, uint32_t(chlo.size()), 2);
    d.insert(d.end(), chlo.begin(), chlo.end());
    return udp_flow_frame(true, {203, 0, 113, 9}, local_port, 443, d);
}

}  // namespace

// A server name from the network that carries a terminal escape and a line
// end shows escaped in the host column of "cons" and in the host and data
// columns of the binary connection table (kez -bincons): it forges no row.
TEST(scripts_run_classes, names_from_the_network_reach_the_listings_escaped)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    open_port(host);
    ASSERT_EQ(host.inject({quic_hello(40007, "q.example\x1b[2J\nudp  forged:1 row")}, true, "quic.pcap"), 0);
    const std::string escaped = "q.example\\027[2J\\010udp\\032\\032forged:1\\032row";
    const std::string cons = kez_says("0 cons -show:ph -udp -raw");
    EXPECT_EQ(cons.find('\x1b'), std::string::npos) << cons;
    EXPECT_EQ(cons.find("forged:1 row"), std::string::npos) << cons;
    EXPECT_NE(cons.find("udp " + escaped + ":443\n"), std::string::npos) << cons;
    const result table = run({kez, "-bincons"});
    EXPECT_EQ(table.code, 0);
    EXPECT_EQ(table.out.find('\x1b'), std::string::npos) << table.out;
    EXPECT_NE(table.out.find(escaped), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("q.example\\027[2J\\010udp  forged:1 row"), std::string::npos) << table.out;
    // The title and one row per connection: the port's first datagram and the hello.
    EXPECT_EQ(lines_of(table.out).size(), 3u) << table.out;
    host.stop();
}
