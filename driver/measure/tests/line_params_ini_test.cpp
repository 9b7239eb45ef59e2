// line_params_ini_test.cpp: the per-link section of data.ini: defaults of a
// missing section, the key order and text forms of a save, a save and load
// round trip, the migration of old sections, avg_time and medium bounds, the
// save stamp's version.
#include <gtest/gtest.h>

#include <sstream>

#include "driver/measure/line_params_ini.h"
#include "driver/measure/tests/keeper_fixture.h"

using keeper_test::test_chain;
using keeper_test::trace_capture;

namespace {

// Returns the keys of one section in file order, so that a caller can compare the whole list at
// once. Lines without '=' are skipped, and a key ends at its first '='.
std::vector<std::string> keys_of(const std::string& file, const std::string& section)
{
    std::vector<std::string> keys;
    std::istringstream in(file);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // getline cuts at '\n' only. A '\r' left at the end would make the header comparison below
        // fail.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // Each header sets the flag anew, so the next section's header ends the collecting.
            // The name must match exactly, including case.
            inside = line == "[" + section + "]";
            continue;
        }
        if (inside && line.find('=') != std::string::npos)
            keys.push_back(line.substr(0, line.find('=')));
    }
    return keys;
}

// Returns the value of the first line with this key in the whole text, whatever its section, so
// the text should hold the key once. The newline in the search pattern keeps "medium" from
// matching inside "old_medium=". It also means that a key on the very first line is found only if
// the caller puts a newline in front.
std::string value_of(const std::string& file, const std::string& key)
{
    const size_t at = file.find("\n" + key + "=");
    if (at == std::string::npos)
        return "<none>";
    // The 2 stands for the newline before the key and the '=' after it.
    const size_t start = at + key.size() + 2;
    // On a last line without a newline, find gives npos, and the huge count makes substr run to
    // the end of the text.
    std::string v = file.substr(start, file.find('\n', start) - start);
    if (!v.empty() && v.back() == '\r')
        v.pop_back();
    return v;
}

}  // namespace

TEST(line_params_ini, a_missing_section_selects_defaults_and_traces_them)
{
    trace_capture trace;
    test_chain c;
    // The file has to be in place before the port gets its name, because naming is what looks up
    // the section. Here a section exists, but under another name.
    c.data_text("[other]\nMaxRx=5\n");
    c.name(u"Line-A");
    EXPECT_NE(trace.take().find("no settings, adaptive defaults selected\n"), std::string::npos);
    EXPECT_EQ(c.keeper->medium, 0);
    EXPECT_EQ(c.keeper->method(), 8u);
    // The keeper holds avg_time in microseconds, while the file and the "set" command use
    // milliseconds: 4000 there is 4000000 here.
    EXPECT_EQ(c.keeper->avg_time, 4000000u);

    test_chain isdn;
    isdn.block.is_wan_adapter = 1;
    // A WAN adapter with 64000 in both directions gets the isdn defaults, method 3, although its
    // file is empty too.
    isdn.block.link_speed_rx = isdn.block.link_speed_tx = 64000;
    isdn.data_text("");
    isdn.name(u"Line-B");
    EXPECT_NE(trace.take().find("no settings, isdn defaults selected\n"), std::string::npos);
    EXPECT_EQ(isdn.keeper->method(), 3u);
}

TEST(line_params_ini, a_save_writes_every_key_in_order_and_drops_old_ones)
{
    test_chain c;
    // Neither key belongs to the expected list, so the save has to rewrite the section rather than
    // add to it. Regid is not the reg_id that is written.
    c.data_text("[Line-A]\nRegid=3\ndest_delay=7\n");
    c.name(u"Line-A");
    // 3 MiB is 3145728 bytes, and divided by 1024 this gives the 3072 Kb in parentheses.
    c.keeper->volrx = 3 * 1024 * 1024;
    c.keeper->time_used = 3700;
    c.keeper->net_talk_bcast.b = {192, 168, 1, 255};
    stat_keeper_save(c.keeper, false);
    const std::string file = c.data_file_text();
    const std::vector<std::string> expected = {
        "MaxTxAcked", "MaxTxRaw", "MaxRx", "MinDelay", "Method", "MaxDelay", "curr_max_rx", "curr_max_tx",
        "TotalRxVolume", "TotalTxVolumeRaw", "TotalTxVolumeAcked", "total_lso_volume", "total_rsc_volume",
        "time_used", "time_used_authoritative", "MaxIpLen", "ping_cnt", "pong_cnt", "inhibit_bridged", "medium",
        "old_medium", "reg_id", "avg_time", "rx_limit", "tx_limit", "burst_cnt", "high_diff_cnt", "low_diff_cnt",
        "max_net_talker", "variance", "vari_fixed", "tcp_cons", "udp_cons", "net_talk", "net_talk_bcast", "perf",
        "wperf", "SaveTime"};
    // Comparing whole vectors checks the order and also that no further key is left in the
    // section.
    EXPECT_EQ(keys_of(file, "Line-A"), expected) << file;
    EXPECT_EQ(value_of(file, "TotalRxVolume"), "3145728 (3072 Kb)");
    // Only the number and the opening parenthesis are checked, as a prefix; the readable time
    // after them is left open.
    EXPECT_EQ(value_of(file, "time_used").rfind("3700 (", 0), 0u) << value_of(file, "time_used");
    EXPECT_EQ(value_of(file, "rx_limit"), "4294967295");
    EXPECT_EQ(value_of(file, "MinDelay"), "0");   // the default of a section without the key
    EXPECT_EQ(value_of(file, "net_talk_bcast"), "192.168.1.255");
    EXPECT_EQ(value_of(file, "avg_time"), "4000");
    const std::string stamp = value_of(file, "SaveTime");
    // An assertion rather than an expectation, since the index and the substr below need a stamp
    // this long. The date and time fill characters 0 to 22, a blank follows at 23, and the version
    // starts at 24.
    ASSERT_GE(stamp.size(), 28u) << stamp;
    EXPECT_EQ(stamp[23], ' ');
    EXPECT_EQ(stamp.substr(24), "13.10.3004");
}

TEST(line_params_ini, a_saved_section_loads_back)
{
    test_chain c;
    c.data_text("");
    c.name(u"Line-A");
    // Choosing the medium also sets the method and the averaging time, which is why method 12 and
    // 2 s are expected after loading though neither is set here.
    c.set("medium vdsl");
    // A small k is a factor of 1000, so this stores 64000 and not 65536.
    c.set("rx_limit 64k");
    c.set("inhibit_bridged 1");
    stat_keeper& k = *c.keeper;
    k.maxrx = 120000;
    k.maxtxacked = 30000;
    k.maxtxraw = 31000;
    k.mindelay = 12000;
    k.maxdelay = 90000;
    k.maxiplen = 1500;
    k.voltxraw = 5000000;
    k.ping_cnt = 1000;
    k.pong_cnt = 987;
    k.tcp_cons = 7;
    c.set("reg_id 2");
    stat_keeper_save(&k, false);
    const std::string file = c.data_file_text();

    // A second chain with its own keeper loads the text, so a value that matches below must have
    // come through the file.
    test_chain d;
    d.data_text(file);
    d.name(u"Line-A");
    const stat_keeper& l = *d.keeper;
    EXPECT_EQ(l.medium, 12);
    EXPECT_EQ(l.method(), 12u);
    EXPECT_EQ(l.rx_limit, 64000u);
    EXPECT_TRUE(l.inhibit_bridged);
    EXPECT_EQ(l.maxrx, 120000u);
    EXPECT_EQ(l.maxtxacked, 30000u);
    EXPECT_EQ(l.maxtxraw, 31000u);
    EXPECT_EQ(l.mindelay, 12000u);
    EXPECT_EQ(l.maxdelay, 90000u);
    EXPECT_EQ(l.maxiplen, 1500u);
    EXPECT_EQ(l.voltxraw, 5000000u);
    EXPECT_EQ(l.ping_cnt, 1000u);
    EXPECT_EQ(l.pong_cnt, 987u);
    EXPECT_EQ(l.tcp_cons, 7u);
    EXPECT_EQ(l.reg_id, 2u);
    EXPECT_EQ(l.avg_time, 2000000u);
}

// A stamp without a version counts as v1.00.0. For such a section the volume, the online time, the
// largest delay, the IP length and the fixed-variance flag are not taken over. The old spellings
// PingCnt and PongCnt supply the counters, so 40 wins over the 5 under ping_cnt. The raw send rate
// takes the acked rate, 7000, instead of its own 9000.
TEST(line_params_ini, sections_of_old_drivers_are_mended)
{
    trace_capture trace;
    test_chain c;
    c.data_text("[Old]\nMaxTxAcked=7000\nMaxTxRaw=9000\nMaxDelay=500\nMaxIpLen=1400\nTotalRxVolume=99\n"
                "ping_cnt=5\nPingCnt=40\nPongCnt=30\nvari_fixed=1\ntime_used=77\nSaveTime=2003-01-02 03:04:05.006\n");
    c.name(u"Old");
    const stat_keeper& k = *c.keeper;
    EXPECT_NE(trace.take().find("loaded v1.00.0 settings\n"), std::string::npos);
    EXPECT_EQ(k.volrx, 0u);
    EXPECT_EQ(k.ping_cnt, 40u);
    EXPECT_EQ(k.pong_cnt, 30u);
    EXPECT_EQ(k.maxdelay, 0u);
    EXPECT_EQ(k.maxiplen, 0u);
    EXPECT_EQ(k.time_used, 0u);
    EXPECT_EQ(k.maxtxraw, 7000u);
    EXPECT_FALSE(k.vari_fixed);
}

TEST(line_params_ini, avg_time_and_medium_out_of_range_take_their_defaults)
{
    struct row {
        std::string keys;
        uint32_t avg_time;
        int32_t medium;
    };
    // The version at the end of the stamp matters: without it the section would count as v1.00.0
    // and be mended like an old one.
    const std::string recent = "SaveTime=2026-12-14 10:00:00.000 13.10.3004\n";
    // 99 is just below the lowest accepted average of 100 ms and falls back to 2 s. Medium 13 is
    // unknown and becomes 0. In the last row medium and old_medium agree, so isdn is not chosen
    // afresh and the average stays at 2 s instead of isdn's 500 ms.
    const row rows[] = {
        {"avg_time=99\n", 2000000, 0},
        {"avg_time=100\n", 100000, 0},
        {"avg_time=33554\n", 33554000, 0},
        {"medium=13\nold_medium=0\n", 2000000, 0},
        {"medium=5\nold_medium=5\n", 2000000, 5},
    };
    for (const row& r : rows) {
        test_chain c;
        c.data_text("[L]\n" + r.keys + recent);
        c.name(u"L");
        EXPECT_EQ(c.keeper->avg_time, r.avg_time) << r.keys;
        EXPECT_EQ(c.keeper->medium, r.medium) << r.keys;
    }
}

// A medium that differs from old_medium counts as newly chosen: 11 brings method 5 and an average
// of 4 s. Loading also writes old_medium=11 back without an explicit save, so that the next load
// sees no change.
TEST(line_params_ini, a_changed_medium_chooses_its_method_and_rewrites_old_medium)
{
    test_chain c;
    c.data_text("[L]\nmedium=11\nold_medium=0\nSaveTime=2026-12-14 10:00:00.000 13.10.3004\n");
    c.name(u"L");
    EXPECT_EQ(c.keeper->method(), 5u);
    EXPECT_EQ(c.keeper->avg_time, 4000000u);
    // The added newline lets value_of find a key even on the first line of the text.
    EXPECT_EQ(value_of("\n" + c.data_file_text(), "old_medium"), "11");
}

// The version number is major * 10000000 + minor * 100000 + build, so 13.10.3004 gives 130000000 +
// 1000000 + 3004 = 131003004. A stamp that is too short or lacks the blank before the version
// gives 10000000, which is 1.00.0. Further blanks before the version and text after it do no harm.
TEST(line_params_ini, save_stamp_versions)
{
    struct row {
        std::u16string stamp;
        uint32_t version;
    };
    const row rows[] = {
        {u"", 10000000},
        {u"2026-12-14 10:00:00.000 13.1", 130100000},                // exactly 28 characters
        {u"2026-12-14 10:00:00.000 13.", 10000000},                  // 27
        {u"2026-12-14 10:00:00.000x13.10.3004", 10000000},           // no blank at 24
        {u"2026-12-14 10:00:00.000 13.10.3004", 131003004},
        {u"2026-12-14 10:00:00.000   6.11.1798", 61101798},
        {u"2026-12-14 10:00:00.000 10.21.2287 beta", 102102287},
    };
    for (const row& r : rows)
        EXPECT_EQ(save_stamp_version(r.stamp), r.version) << std::string(r.stamp.begin(), r.stamp.end());
}

// The port never gets a name, so there is no section to write to, and the file must stay as it was
// to the byte.
TEST(line_params_ini, nothing_is_saved_without_a_section)
{
    test_chain c;
    c.data_text("[x]\na=1\n");
    stat_keeper_save(c.keeper, true);
    EXPECT_EQ(c.data_file_text(), "[x]\na=1\n");
}
