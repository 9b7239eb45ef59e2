// usage_text_test.cpp: the keeper's "rxspeed_calib" and
// "rxspeed_calib_noset" checks and messages, and the usage report text of
// "url_param" and "usage_string".
#include <gtest/gtest.h>

#include "driver/measure/keeper_shaping.h"
#include "driver/measure/tests/keeper_fixture.h"

using keeper_test::test_chain;

// Walks the refusals of rxspeed_calib in the order its checks run: speed first (below 1000), then
// overhead (outside 40 to 200, or not below the MTU), then the MTU (outside 68 to 65535). Only the
// first bad value is named, so a row with several bad values pins that order.
TEST(rx_speed_calib, refusals_name_the_offending_value)
{
    test_chain c;
    struct row {
        std::string args, reply;
    };
    // Columns of args are speed, MTU and overhead. The empty string reads as speed 0. In "100000
    // 150 150" both numbers lie in their own ranges, and the refusal comes from the overhead being
    // equal to the MTU.
    const row rows[] = {
        {"999 1500 40", "rx speed 999 too low!\n"},
        {"999 0 0", "rx speed 999 too low!\n"},
        {"", "rx speed 0 too low!\n"},
        {"100000 1500 39", "bad value 39 for overhead!\n"},
        {"100000 1500 201", "bad value 201 for overhead!\n"},
        {"100000 150 150", "bad value 150 for overhead!\n"},   // overhead before the MTU
        {"100000 67 40", "ip mtu value of 67 invalid!\n"},
        {"100000 65536 40", "ip mtu value of 65536 invalid!\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(c.command("rxspeed_calib " + r.args), r.reply) << r.args;
        // A refused command must leave the keeper's value at its initial 0, not half applied.
        EXPECT_EQ(c.keeper->maxrx, 0u);
    }
}

// Runs the same numbers three times: shown only, then stored, then stored again. The order
// matters, since the last reply, "left unchanged", depends on the second command having written
// its values.
TEST(rx_speed_calib, sets_or_only_shows_the_new_values)
{
    test_chain c;
    // Seeds differ from the results so that the replies have a visible "from" value.
    c.keeper->maxrx = 5;
    c.keeper->maxiplen = 1492;
    // The line rate is the port's estimator's for 1 027 397 IP bytes/s.
    const uint32_t line = c.keeper->estimator->ip_to_line_rate(1, 1027397, 1500);
    // The IP rate scales the TCP rate by MTU over payload: 1000000 * 1500 / (1500 - 40) = 1027397,
    // rounded down.
    const std::string head =
        "tcp-speed = 1000000\nip-speed = 1027397\nestimator speed = " + std::to_string(line) + "\n";
    EXPECT_EQ(c.command("rxspeed_calib_noset 1000000 1500 40"),
              head + "values not_set set in driver!\nmaxrx NOT changed from 5 to " + std::to_string(line) +
                  "\nmaxiplen NOT changed from 1492 to 1500\n");
    EXPECT_EQ(c.keeper->maxrx, 5u);
    EXPECT_EQ(c.keeper->maxiplen, 1492u);
    EXPECT_EQ(c.command("rxspeed_calib 1000000 1500 40"),
              head + "maxrx changed from 5 to " + std::to_string(line) + "\nmaxiplen changed from 1492 to 1500\n");
    EXPECT_EQ(c.keeper->maxrx, line);
    EXPECT_EQ(c.keeper->maxiplen, 1500u);
    EXPECT_EQ(c.command("rxspeed_calib 1000000 1500 40"),
              head + "maxrx left unchanged at " + std::to_string(line) + "\nmaxiplen left unchanged at 1500\n");
    // Edges that pass: overhead 40 with MTU 68, MTU 65535.
    EXPECT_EQ(c.command("rxspeed_calib_noset 1000 68 40").rfind("tcp-speed = 1000\nip-speed = 2428\n", 0), 0u);
    // Here 1000 * 65535 / 65495 rounds down to 1000 again; only the first line of the reply is
    // compared.
    EXPECT_EQ(c.command("rxspeed_calib_noset 1000 65535 40").rfind("tcp-speed = 1000\n", 0), 0u);
}

// Checks the short text pair by pair and at both ends, then the parts that only the long one has.
// The expected strings include neighbouring commas, so they also fix which pairs stand next to
// each other.
TEST(usage_text, short_and_long_forms)
{
    test_chain c;
    EXPECT_EQ(c.command("url_param"), "");   // no section yet
    c.data_text("[L]\nsend_usage_cnt=5\n");
    // Naming the port selects section [L], from which the long form later reads send_usage_cnt.
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    k.ping_cnt = 3;
    k.pong_cnt = 2;
    const std::string s = c.command("url_param");
    EXPECT_EQ(s.rfind("kez=ver:", 0), 0u) << s;
    EXPECT_EQ(s.find("bscount"), std::string::npos);
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(s.back(), '\n');
    // The comma after the last pair has to be gone before the line end.
    EXPECT_NE(s[s.size() - 2], ',');
    struct row {
        const char* pair;
    };
    // The 67 is 2 of 3 pings rounded to nearest: (200 + 1) / 3. The blanks after filter_cnt,
    // class_cnt and current_mindelay belong to the format.
    const row pairs[] = {{",arch:x64,"},
                         {",ping_cnt:3,pong_cnt:2,ping_perc:67,"},
                         {",rx_limit:0,tx_limit:0,"},
                         {",filter_cnt:0, class_cnt:0, current_mindelay:4294967295, net_talk:0,"},
                         {",pinger:none,"},
                         {",adapter:LAN,"},
                         {",router:none,txspeed:"},
                         {",budget:"}};
    for (const row& r : pairs)
        EXPECT_NE(s.find(r.pair), std::string::npos) << r.pair << "\n" << s;
    // The regulator's nine pairs close the text, its last value right
    // before the line end.
    const size_t tail = s.find(",txspeed:");
    ASSERT_NE(tail, std::string::npos) << s;
    EXPECT_EQ(s.find("txspeed:"), tail + 1) << s;   // once
    std::string regulator;
    k.regulator->print_pairs(regulator, stat_keeper_regulator_line(k));
    // Printed alone, the regulator's text ends in a comma; usage_string replaces that one with the
    // line end, so the same is done here before comparing.
    regulator.back() = '\n';
    EXPECT_EQ(s.substr(tail + 1), regulator);
    size_t names = 0;
    for (const char* name : {"txspeed:", ",fixed:", ",tx_bounce_cnt:", ",calibrated:", ",tx_delay:", ",tx_width:",
                             ",rx_delay:", ",rx_width:", ",delay_auto:"})
        names += s.find(name, tail) != std::string::npos;
    EXPECT_EQ(names, 9u) << s.substr(tail);
    const std::string l = c.command("usage_string");
    // The stored count 5 is reported as 4, ahead of "kez=".
    EXPECT_EQ(l.rfind("cnt=4&kez=ver:", 0), 0u) << l;
    EXPECT_NE(l.find(",bscount:0,osver:"), std::string::npos) << l;
}

// Each row gets a fresh chain and looks for one pair. The adapter rows set overlapping flags to
// fix the precedence: raw IP beats WAN, and WAN beats wifi.
TEST(usage_text, ping_percentage_and_adapter_kind)
{
    struct row {
        uint32_t pings, pongs;
        uint8_t wan, raw_ip, wifi;
        const char* expect;
    };
    const row rows[] = {{0, 0, 0, 0, 0, ",ping_perc:0,"},   {3, 2, 0, 0, 0, ",ping_perc:67,"},
                        {0, 0, 1, 1, 0, ",adapter:WWAN,"},  {0, 0, 1, 0, 1, ",adapter:WAN,"},
                        {0, 0, 0, 0, 1, ",adapter:WIFI,"},  {0, 0, 1, 1, 0, ",wwan:1,"}};
    for (const row& r : rows) {
        test_chain c;
        // The adapter flags are read through this pointer, so it must refer to the block that the
        // row fills in below.
        c.keeper->shared_stats = &c.block;
        // Without a port name url_param replies with an empty text.
        c.name(u"L");
        c.keeper->ping_cnt = r.pings;
        c.keeper->pong_cnt = r.pongs;
        c.block.is_wan_adapter = r.wan;
        c.block.is_raw_ip = r.raw_ip;
        c.block.is_wifi = r.wifi;
        const std::string s = c.command("url_param");
        EXPECT_NE(s.find(r.expect), std::string::npos) << r.expect << "\n" << s;
    }
}
