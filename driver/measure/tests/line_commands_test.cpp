// line_commands_test.cpp: the keeper's commands: help, "tsclear" with and
// without "-all", "speed" with the status text, the reloads, "stat_info",
// "send_pings"; the send cap from the router's and the link's rates; the two
// global variables of the line measurement.
#include <gtest/gtest.h>

#include "driver/control/tests/var_fixture.h"
#include "driver/measure/line_rates.h"
#include "driver/measure/line_status.h"
#include "driver/measure/tests/keeper_fixture.h"

using keeper_test::test_chain;
using keeper_test::trace_capture;

// The chain is never named and no data.ini is attached, so each refusal has its own cause: tsclear
// and speed want a section name, while the two reloads report the absent file.
TEST(line_commands, need_a_section_where_they_say_so)
{
    test_chain c;
    const std::string no_section = "cannot perform command; section name still unknown.\n";
    EXPECT_EQ(c.command("tsclear"), no_section);
    EXPECT_EQ(c.command("speed"), no_section);
    EXPECT_EQ(c.command("medium_changed"), "No file.\n");
    EXPECT_EQ(c.command("settings_changed"), "No file.\n");
    EXPECT_EQ(c.command("send_pings"), "");
    EXPECT_EQ(c.keeper->ping_request, 60u);
    var_test::reply r;
    EXPECT_TRUE(c.keeper->command(u"help", r.out()));   // passed on, with its block
    EXPECT_NE(r.take().find("tsclear   clear traffic shaping statistics (-all to clear remote ones, too)\n"),
              std::string::npos);
    // An unknown word gives true just as help does, so the return value does not tell a caller
    // whether the keeper knew the command.
    EXPECT_TRUE(c.keeper->command(u"nonsense", r.out()));
}

TEST(line_commands, tsclear_keeps_the_limits)
{
    // Both forms zero the port's own measurements and keep what was set by variable. The LAN peer
    // count is what tells them apart: 3 survives the plain form and drops to 0 with -all.
    for (const bool all : {false, true}) {
        test_chain c;
        c.name(u"L");
        c.set("rx_limit 5000");
        c.set("tx_limit 6000");
        c.set("inhibit_bridged 1");
        c.keeper->maxrx = 77;
        c.keeper->volrx = 1234;
        c.keeper->history.lan_peer_count = 3;
        EXPECT_EQ(c.command(all ? "tsclear -all" : "tsclear"),
                  all ? "local and remote traffic shaping settings cleared.\n"
                      : "local traffic shaping settings cleared.\n");
        EXPECT_EQ(c.keeper->maxrx, 0u);
        EXPECT_EQ(c.keeper->volrx, 0u);
        EXPECT_EQ(c.keeper->rx_limit, 5000u);
        EXPECT_EQ(c.keeper->tx_limit, 6000u);
        EXPECT_TRUE(c.keeper->inhibit_bridged);
        EXPECT_EQ(c.keeper->history.lan_peer_count, all ? 0u : 3u);
    }
}

TEST(line_commands, speed_shows_the_status_text)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    k.maxtxraw = 125000;
    k.maxrx = 1250000;
    k.ping_cnt = 1000;
    k.pong_cnt = 987;
    // Volumes are shown in units of 1024 and rates in units of 1000: 3,145,728 bytes read 3072K,
    // while 125,000 bytes/s read 125K.
    k.voltxraw = 3 * 1024 * 1024;
    // Link speeds are held in bits/s and shown in bytes/s: 100,000,000 / 8 gives 12.5M.
    c.block.link_speed_rx = c.block.link_speed_tx = 100000000;
    const std::string text = c.command("speed");
    EXPECT_EQ(text.rfind("Current shaper settings (v13.10.3004):\n", 0), 0u) << text;
    for (const char* part : {"maxtxraw=125K  maxtxacked=0  maxrx=1250K  avg_time=4000\n",
                             "reg_id=3  method=adaptive (8)  pinger=none\n", "voltxraw=3072K  ",
                             "ping_cnt=1000  pong_cnt=987 (98.7%)  burst_cnt=0\n",
                             "rx_limit=inf  tx_limit=inf  inhibit_bridged=0\n",
                             "adapter=LAN  link speed: rx=12.5M tx=12.5M\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST(line_commands, stat_info_lists_the_shared_block)
{
    test_chain c;
    c.block.size = 2328;
    c.block.rx_speed = 42;
    // The value does not fit in 32 bits and is negative, so a display that narrowed the counter or
    // treated it as unsigned would fail here.
    c.block.tx_bytes = -9000000000;
    // Six characters take the terminating zero along with the five letters. Index 1 is listed as
    // slot2, since the display counts from 1.
    std::copy_n(u"games", 6, c.block.slots[1].name);
    c.block.slots[1].speed = 7;
    const std::string text = c.command("stat_info");
    EXPECT_EQ(text.rfind("size = 2328\nwindow_open = 0\nwindow_opened = 0\nrx_speed = 42\n", 0), 0u) << text;
    EXPECT_NE(text.find("tx_bytes = -9000000000\n"), std::string::npos);
    EXPECT_NE(text.find("assert_count = 0\nslot1: , 0\nslot2: games, 7\nslot3: , 0\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 12), "slot10: , 0\n");
}

TEST(line_commands, settings_changed_rereads_three_values)
{
    // Declared before the chain so that it is destroyed after it; the capture then covers the
    // chain's whole life, teardown included.
    trace_capture trace;
    test_chain c;
    c.data_text("[L]\nreg_id=3\nvari_fixed=0\nnet_talk=0\nSaveTime=2026-12-14 10:00:00.000 13.10.3004\n");
    c.name(u"L");
    // Drops whatever naming the section traced, so that the final comparison sees the command's
    // lines alone.
    trace.take();
    // Writes to the storage beneath the cached file, so the command has to read the disk again to
    // see the change. All three values differ from the first text, which makes each of them leave
    // a trace line.
    c.disk.write(keeper_test::data_path, "[L]\nreg_id=2\nvari_fixed=1\nnet_talk=1\n");
    EXPECT_EQ(c.command("settings_changed"), "settings reread.\n");
    EXPECT_EQ(c.keeper->reg_id, 2u);
    EXPECT_TRUE(c.keeper->vari_fixed);
    EXPECT_TRUE(c.keeper->net_talk);
    EXPECT_EQ(trace.take(), "Switching regulator to 2 (settings_changed command)\nvari_fixed = 1\nnet_talk = 1\n");
}

TEST(line_commands, medium_changed_reloads_the_medium)
{
    test_chain c;
    c.data_text("[L]\nmedium=0\nold_medium=0\nSaveTime=2026-12-14 10:00:00.000 13.10.3004\n");
    c.name(u"L");
    c.disk.write(keeper_test::data_path, "[L]\nmedium=11\nold_medium=0\n");
    // Success prints nothing, unlike the "No file." answer given when no data.ini is attached.
    EXPECT_EQ(c.command("medium_changed"), "");
    EXPECT_EQ(c.keeper->medium, 11);
    // The counting method follows the medium: it is 5 once medium 11 is loaded, where a fresh
    // keeper in the speed test shows 8.
    EXPECT_EQ(c.keeper->method(), 5u);
}

// The cap is 5/4 of the line's rate: 8000 bytes/s allow 10,000. The router's figure is in bytes/s
// and the link's in bits/s, so 64,000 from the link comes to the same cap.
TEST(line_rates, the_send_cap_follows_the_router_and_the_link)
{
    var_test::driver_settings d;
    d.start();
    d.load_ini("[param]\nrouter_info=1\n");
    struct row {
        uint64_t router_up, link_tx;
        uint32_t txspeed_after;
        const char* trace;
    };
    const row rows[] = {
        {8000, 0, 10000, "txspeed capped to 10,000\n"},
        {7000, 0, 20000, ""},                       // below 7001: no cap
        {uint64_t(1) << 32, 0, 20000, ""},          // 2^32 counts as unknown-large
        {0, 64000, 10000, "txspeed capped to 10,000\n"},   // 64 kbit/s link: 8000 bytes/s
    };
    // The starting txspeed of 20,000 lies above every cap the small rates could give. For 7000
    // that would be 8750, so an unchanged 20,000 shows that the rate was ignored, not that the cap
    // was too high to matter.
    for (const row& r : rows) {
        trace_capture trace;
        test_chain c;
        c.block.router_link_up = 1;
        c.block.upstream_rate = r.router_up;
        c.block.link_speed_tx = r.link_tx;
        c.keeper->txspeed = 20000;
        stat_keeper_tx_cap(*c.keeper, true);
        EXPECT_EQ(c.keeper->txspeed, r.txspeed_after) << r.router_up;
        EXPECT_EQ(trace.take(), r.trace) << r.router_up;
    }
}

TEST(line_vars_global, vari_trace_and_timer_dev_factor)
{
    var_test::driver_settings d;
    global_settings& gs = d.start();
    d.load_ini("");
    EXPECT_EQ(d.gset("vari_trace"), "vari_trace = 0\n");
    EXPECT_EQ(d.gset("timer_dev_factor"), "timer_dev_factor = 100\n");
    // The upper bound is 1000 inclusive. The factor is a percentage of the timer's deviation: at
    // 50, a deviation of 9999 µs adds 4999 to the average interval.
    EXPECT_EQ(d.gset("timer_dev_factor 1001"), "bad value.\n");
    EXPECT_EQ(d.gset("timer_dev_factor 1000"), "timer_dev_factor = 1000\n");
    EXPECT_EQ(gs.timer_dev_factor, 1000u);
    EXPECT_EQ(d.gset("").find("timer_dev_factor"), std::string::npos);   // hidden
    EXPECT_NE(d.gset("").find("vari_trace = 0\n"), std::string::npos);   // listed
}

TEST(line_status_json, the_connection_status_document)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    k.maxtxraw = 125000;
    k.ping_cnt = 1000;
    k.pong_cnt = 987;
    // Held in µs and shown in whole ms: 12,400 becomes 12. The averager time is likewise reduced,
    // from 4000 ms to 4 s, and the pong ratio is given per thousand, 987, where the speed text
    // prints 98.7%.
    k.mindelay = 12400;
    const std::string raw = k.connection_status_json(3, true, true);
    EXPECT_EQ(raw.rfind("{\"Port\":3,\"Korvalune Version\":\"13.10.3004\",", 0), 0u) << raw;
    for (const char* part : {"\"Maximum Raw Send Speed\":\"125000\",", "\"Minimum Delay\":12,",
                             "\"Traffic Counting Method\":\"adaptive\",", "\"Pinger\":\"none\",",
                             "\"Averager Time\":4,", "\"Pongs Received Ratio\":987,", "\"Delay Variance Fixed\":false,"})
        EXPECT_NE(raw.find(part), std::string::npos) << part << "\n" << raw;
    // With the last argument false, speeds become readable text with a unit instead of plain
    // digits; both forms are quoted strings in the document.
    const std::string texts = k.connection_status_json(3, true, false);
    EXPECT_NE(texts.find("\"Maximum Raw Send Speed\":\"125 Kbytes/s\","), std::string::npos) << texts;
    EXPECT_EQ(texts.back(), '}');
}
