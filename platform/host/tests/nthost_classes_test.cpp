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
    const std::string saved = file_bytes(settings);
    EXPECT_EQ(saved.rfind(foreign, 0), 0u) << saved;   // the user's lines first, byte for byte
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
    EXPECT_EQ(file_bytes(settings).rfind(foreign, 0), 0u);
}
