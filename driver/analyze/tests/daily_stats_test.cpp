// daily_stats_test.cpp: the day records and monthly usage logs on a machine
// root under the fake clock: the log's layout, reading a day back, moves of
// a connection's bytes to its protocol and program (and the stale log value
// such a move leaves behind), midnight, shared records, the value parser and
// hostile log lines, and a process killed in the middle of its write-backs.
#include "driver/analyze/daily_stats.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/ini/cached_ini.h"
#include "driver/common/tcp_con.h"
#include "driver/classify/l7/l7_detectors.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/ts_info.h"
#include "driver/common/udp_con.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/control/driver_clock.h"
#include "driver/control/tests/clock_follow.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/nt/file.h"

namespace {

const std::u16string data_dir = u"C:\\ProgramData\\Korvalune\\";
constexpr int64_t one_day_ms = 86'400'000;

uint32_t program_id(std::u16string_view name)
{
    prog_table& t = the_prog_table();
    cl::mutex_auto g(&t.lock);
    return t.find_or_add(name);
}

// A packet's record as the analysis leaves it: direction, analysed IP
// length (0: not analysed) and wire length.
ts_info packet(int dir, uint16_t ip_len, uint32_t wire, tcp_con* tcp = nullptr, udp_con* udp = nullptr)
{
    static const uint8_t header[20] = {0x45};
    ts_info info;
    info.flags = dir ? tsf_received : 0;
    info.hdr = ip_len ? header : nullptr;
    info.ip_len = ip_len;
    info.wire_total = wire;
    info.tcp = tcp;
    info.udp = udp;
    return info;
}

class daily_stats_test : public ::testing::Test {
protected:
    daily_stats_test()
    {
        std::filesystem::create_directories(root.path() / "c" / "ProgramData" / "Korvalune");
        set_stat_files_directory(data_dir);
        clock_test::follow_the_fake_clock(clock);
    }
    ~daily_stats_test() override
    {
        stat_files_flush();
        set_stat_files_directory(u"");
    }

    std::filesystem::path log_path(const std::string& month)
    {
        return root.path() / "c" / "ProgramData" / "Korvalune" / "logs" / (month + ".ini");
    }
    std::string log(const std::string& month = "2026-01")
    {
        std::ifstream in(log_path(month), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_log(const std::string& month, const std::string& text)
    {
        std::filesystem::create_directories(log_path(month).parent_path());
        std::ofstream(log_path(month), std::ios::binary) << text;
    }
    // What the open month files hold goes to disk now (the write-back timer
    // of the driver is not running here).
    void write_back()
    {
        for (auto& [key, month] : the_stat_files_map().months)
            month->ini->flush();
    }
    // The day's record as a restarted driver reads it: written, freed, and
    // made again from the log.
    daily_traffic_stats* restart(daily_traffic_stats* record)
    {
        stats_log_write(record);
        daily_stats_release(record);
        stat_files_flush();
        EXPECT_TRUE(the_stat_files_map().days.empty());
        EXPECT_TRUE(the_stat_files_map().months.empty());
        daily_traffic_stats* again = daily_stats_current();
        daily_traffic_stats_load(again);
        return again;
    }
    void advance_ms(int64_t ms)
    {
        clock.advance_ms(ms);
        clock_update(global_driver_clock);
    }

    machine::test_root root;
    nt::fake_clock clock;
};

TEST_F(daily_stats_test, log_holds_one_section_per_kind_with_received_then_sent)
{
    const uint32_t browser = program_id(u"browser.exe");
    udp_con dns;
    dns.program = uint16_t(browser);
    dns.set_l7_id(l7_dns_c);
    dns.prog_flags = prog_flag_program_moved;
    tcp_con web;
    web.program = uint16_t(browser);
    web.set_l7_id(l7_http_c);
    web.prog_flags = prog_flag_program_moved | prog_flag_protocol_moved;

    daily_traffic_stats* day = daily_stats_current();
    EXPECT_EQ(day->date_text, u"2026-01-01");
    daily_stats_account(day, packet(0, 1000, 1014, &web), 2);
    daily_stats_account(day, packet(1, 5230, 5244, &web), 2);
    daily_stats_account(day, packet(0, 60, 60, nullptr, &dns), 2);
    daily_stats_account(day, packet(1, 0, 42), 2);   // ARP: wire bytes only
    stats_log_write(day);
    write_back();
    // A new ini file starts with its mark and an empty line; protocols go in
    // the order of their statistics index.
    EXPECT_EQ(log(), "\xEF\xBB\xBF\r\n"
                     "[programs 2026-01-01]\r\nbrowser.exe=5230 1060\r\n"
                     "[protocols 2026-01-01]\r\nHTTP_C=5230 1000\r\nDNS_C=0 60\r\n"
                     "[budgets 2026-01-01]\r\n3=5230 1060\r\n"
                     "[budgets_frag 2026-01-01]\r\n3=5286 1074\r\n"
                     "[totals 2026-01-01]\r\ntotal=5230 1060\r\ntotal_frag=5286 1074\r\n");
    daily_stats_release(day);
}

TEST_F(daily_stats_test, a_day_without_budget_writes_totals_and_no_budget_entry)
{
    daily_traffic_stats* day = daily_stats_current();
    daily_stats_account(day, packet(1, 100, 114), -1);
    daily_stats_account(day, packet(1, 0, 1514), 10);   // no budget 11
    stats_log_write(day);
    write_back();
    const std::string text = log();
    EXPECT_EQ(text.find("[budgets"), std::string::npos) << text;
    EXPECT_NE(text.find("[totals 2026-01-01]\r\ntotal=100 0\r\ntotal_frag=1628 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown=100 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("UNKNOWN=100 0\r\n"), std::string::npos) << text;
    daily_stats_release(day);
}

TEST_F(daily_stats_test, two_ports_share_the_day_and_both_directions_add_up)
{
    daily_traffic_stats* a = daily_stats_current();
    daily_traffic_stats* b = daily_stats_current();
    ASSERT_EQ(a, b);
    EXPECT_EQ(a->references, 2);
    daily_stats_account(a, packet(0, 100, 114), 0);
    daily_stats_account(b, packet(0, 200, 214), 0);
    daily_stats_account(a, packet(1, 300, 314), 0);
    daily_stats_account(b, packet(1, 400, 414), 1);
    EXPECT_EQ(a->sent.total, 300);
    EXPECT_EQ(a->received.total, 700);
    EXPECT_EQ(a->received.budgets[0], 300);
    EXPECT_EQ(a->received.budgets[1], 400);
    EXPECT_EQ(a->received.budgets_frag[1], 414);
    daily_stats_release(a);
    EXPECT_EQ(the_stat_files_map().days.size(), 1u);   // b still holds it
    daily_stats_release(b);
    EXPECT_TRUE(the_stat_files_map().days.empty());
    EXPECT_NE(log().find("total=700 300\r\n"), std::string::npos);
}

TEST_F(daily_stats_test, a_restart_reads_the_day_back_and_counts_on_from_it)
{
    const uint32_t mail = program_id(u"mail.exe");
    udp_con con;
    con.program = uint16_t(mail);
    con.prog_flags = prog_flag_program_moved;
    daily_traffic_stats* day = daily_stats_current();
    daily_stats_account(day, packet(1, 5000, 5014, nullptr, &con), 4);
    daily_stats_account(day, packet(0, 700, 714, nullptr, &con), 4);
    day = restart(day);
    EXPECT_EQ(day->received.total, 5000);
    EXPECT_EQ(day->sent.total_frag, 714);
    EXPECT_EQ(day->received.budgets[4], 5000);
    ASSERT_GT(day->received.programs.size(), size_t(mail));
    EXPECT_EQ(day->received.programs[mail], 5000);
    daily_stats_account(day, packet(1, 1000, 1014, nullptr, &con), 4);
    stats_log_write(day);
    write_back();
    const std::string text = log();
    EXPECT_NE(text.find("mail.exe=6000 700\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("total=6000 700\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[budgets 2026-01-01]\r\n5=6000 700\r\n"), std::string::npos) << text;
    daily_stats_release(day);
}

// A TCP connection recognised after 10 000 bytes: its bytes leave protocol
// id 0 for the recognised one. The log held "UNKNOWN" from before the move;
// after it, that value must not come back at a restart.
TEST_F(daily_stats_test, a_moved_protocol_leaves_no_stale_value_for_a_restart)
{
    tcp_con con;
    con.detector.reset(new_l7_tcp_detector(nullptr));   // detection runs
    daily_traffic_stats* day = daily_stats_current();
    for (int i = 0; i < 10; ++i) {
        daily_stats_account(day, packet(1, 1000, 1014, &con), -1);
        con.stats.good.bytes[1] += 1000;
    }
    stats_log_write(day);
    write_back();
    ASSERT_NE(log().find("UNKNOWN=10000 0\r\n"), std::string::npos) << log();

    con.set_l7_id(l7_http_s);
    con.stats.good.bytes[1] += 500;
    daily_stats_account(day, packet(1, 500, 514, &con), -1);
    EXPECT_TRUE(con.prog_flags & prog_flag_protocol_moved);
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(0))], 0);
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(l7_http_s))], 10500);

    day = restart(day);
    const std::string text = log();
    EXPECT_EQ(text.find("UNKNOWN="), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP_S=10500 0\r\n"), std::string::npos) << text;
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(0))], 0);
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(l7_http_s))], 10500);
    // The protocols add up to the total again, so nothing is counted twice.
    int64_t sum = 0;
    for (int64_t v : day->received.protocols)
        sum += v;
    EXPECT_EQ(sum, day->received.total);
    daily_stats_release(day);
}

// The move takes every byte the connection left under protocol 0 in each
// direction: good segments, segments after a reset and refused RSTs and
// SYNs (40 bytes each), the packet that brings the move excepted.
TEST_F(daily_stats_test, a_protocol_move_takes_the_refused_and_after_reset_segments_too)
{
    tcp_con con;
    con.detector.reset(new_l7_tcp_detector(nullptr));
    daily_traffic_stats* day = daily_stats_current();
    struct step {
        int dir;
        uint16_t length;
        traffic_counter tcp_segment_stats::*bytes;   // none: a refused segment
    };
    const step steps[] = {{0, 60, &tcp_segment_stats::good},  {0, 40, nullptr},   // refused SYN
                          {1, 1000, &tcp_segment_stats::good}, {1, 1000, &tcp_segment_stats::good},
                          {1, 40, nullptr},                    // refused RST
                          {1, 200, &tcp_segment_stats::after_reset}};
    for (const step& s : steps) {
        daily_stats_account(day, packet(s.dir, s.length, s.length + 14u, &con), -1);
        if (s.bytes)
            (con.stats.*s.bytes).bytes[s.dir] += s.length;
    }
    con.stats.invalid_syn[0] = 1;
    con.stats.invalid_rst[1] = 1;
    const int64_t before[2] = {day->sent.protocols[size_t(protocol_stat_index(0))],
                               day->received.protocols[size_t(protocol_stat_index(0))]};
    ASSERT_EQ(before[0], 100);
    ASSERT_EQ(before[1], 2240);
    con.set_l7_id(l7_http_s);
    con.stats.good.bytes[1] += 500;
    daily_stats_account(day, packet(1, 500, 514, &con), -1);
    EXPECT_EQ(day->sent.protocols[size_t(protocol_stat_index(0))], 0);
    EXPECT_EQ(day->sent.protocols[size_t(protocol_stat_index(l7_http_s))], 100);
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(0))], 0);
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(l7_http_s))], 2740);
    daily_stats_release(day);
}

TEST_F(daily_stats_test, a_moved_program_leaves_no_stale_value_for_a_restart)
{
    const uint32_t player = program_id(u"player.exe");
    udp_con con;
    daily_traffic_stats* day = daily_stats_current();
    for (int i = 0; i < 4; ++i) {
        daily_stats_account(day, packet(0, 250, 264, nullptr, &con), -1);
        con.bytes[0] += 250;
    }
    stats_log_write(day);
    write_back();
    ASSERT_NE(log().find("unknown=0 1000\r\n"), std::string::npos) << log();

    con.program = uint16_t(player);
    con.bytes[1] += 80;
    daily_stats_account(day, packet(1, 80, 94, nullptr, &con), -1);
    day = restart(day);
    const std::string text = log();
    EXPECT_EQ(text.find("unknown="), std::string::npos) << text;
    EXPECT_NE(text.find("player.exe=80 1000\r\n"), std::string::npos) << text;
    EXPECT_EQ(day->sent.programs[0], 0);
    EXPECT_EQ(day->sent.programs[player], 1000);
    daily_stats_release(day);
}

// A connection that began yesterday: today's protocol id 0 goes below
// zero and is not written; the recognised protocol is.
TEST_F(daily_stats_test, a_negative_count_is_kept_in_memory_but_not_written)
{
    tcp_con con;
    con.stats.good.bytes[0] = 20000;   // counted on the day before
    con.set_l7_id(l7_http_c);
    daily_traffic_stats* day = daily_stats_current();
    daily_stats_account(day, packet(0, 100, 114, &con), -1);
    EXPECT_EQ(day->sent.protocols[size_t(protocol_stat_index(0))], -19900);
    stats_log_write(day);
    write_back();
    const std::string text = log();
    EXPECT_EQ(text.find("UNKNOWN="), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP_C=0 20000\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("total=0 100\r\n"), std::string::npos) << text;
    daily_stats_release(day);
}

TEST_F(daily_stats_test, at_midnight_the_holders_move_and_the_old_day_is_written_once_left)
{
    daily_traffic_stats* a = daily_stats_current();
    daily_traffic_stats* b = daily_stats_current();
    daily_stats_account(a, packet(0, 111, 125), -1);
    advance_ms(one_day_ms - 60'000);   // 23:59
    daily_traffic_stats* before = a;
    daily_stats_day_check(a);
    EXPECT_EQ(a, before);
    advance_ms(120'000);               // 00:01 the next day
    daily_stats_day_check(a);
    ASSERT_NE(a, before);
    EXPECT_EQ(a->date_text, u"2026-01-02");
    daily_stats_account(a, packet(0, 222, 236), -1);
    EXPECT_EQ(the_stat_files_map().days.size(), 2u);   // b still on the old day
    daily_stats_day_check(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(the_stat_files_map().days.size(), 1u);   // the old day written and freed
    const std::string old_day = log();
    EXPECT_NE(old_day.find("[totals 2026-01-01]\r\ntotal=0 111\r\n"), std::string::npos) << old_day;
    stats_log_write(a);
    write_back();
    EXPECT_NE(log().find("[totals 2026-01-02]\r\ntotal=0 222\r\n"), std::string::npos) << log();
    daily_stats_release(a);
    daily_stats_release(b);
}

TEST_F(daily_stats_test, a_new_month_goes_to_its_own_file)
{
    advance_ms(30 * one_day_ms + 3'600'000);   // 2026-01-31 01:00
    daily_traffic_stats* day = daily_stats_current();
    EXPECT_EQ(day->date_text, u"2026-01-31");
    daily_stats_account(day, packet(1, 10, 24), -1);
    advance_ms(one_day_ms);
    daily_stats_day_check(day);
    EXPECT_EQ(day->date_text, u"2026-02-01");
    daily_stats_account(day, packet(1, 20, 34), -1);
    daily_stats_release(day);
    stat_files_flush();
    EXPECT_NE(log("2026-01").find("[totals 2026-01-31]\r\ntotal=10 0\r\n"), std::string::npos);
    EXPECT_NE(log("2026-02").find("[totals 2026-02-01]\r\ntotal=20 0\r\n"), std::string::npos);
}

// What the log says is added to what was counted before the load; entries
// the log lacks keep their counts; unknown protocols and broken lines are
// skipped; unknown programs join the table; other days and sections stay.
TEST_F(daily_stats_test, hostile_log_lines_are_skipped_and_the_rest_read)
{
    write_log("2026-01", "[programs 2026-01-01]\r\n"
                         "newtool.exe=12 34\r\n"
                         "; a comment=1 1\r\n"
                         "no equals sign\r\n"
                         "[protocols 2026-01-01]\r\n"
                         "NOSUCH=99 99\r\n"
                         "http_c=  -5\t 17 trailing\r\n"
                         "DIRECTCONNECT=x y\r\n"
                         "[budgets 2026-01-01]\r\n"
                         "0=1 1\r\n11=1 1\r\n10=7 8\r\n"
                         "[totals 2026-01-01]\r\n"
                         "total=99999999999999999999999 -\r\n"
                         "[totals 2025-12-31]\r\ntotal=1 2\r\n");
    daily_traffic_stats* day = daily_stats_current();
    daily_stats_account(day, packet(0, 40, 54), 0);   // before the load: kept, and added to the log's
    daily_traffic_stats_load(day);
    const uint32_t tool = program_id(u"newtool.exe");
    ASSERT_GT(day->received.programs.size(), size_t(tool));
    EXPECT_EQ(day->received.programs[tool], 12);
    EXPECT_EQ(day->sent.programs[tool], 34);
    EXPECT_EQ(day->received.protocols[size_t(protocol_stat_index(l7_http_c))], -5);
    EXPECT_EQ(day->sent.protocols[size_t(protocol_stat_index(l7_http_c))], 17);
    EXPECT_EQ(day->sent.protocols[size_t(protocol_stat_index(l7_dc_s))], 0);
    EXPECT_EQ(day->received.budgets[9], 7);
    EXPECT_EQ(day->sent.budgets[9], 8);
    EXPECT_EQ(day->sent.budgets[0], 40);
    EXPECT_EQ(day->sent.total, 40);   // the log's unreadable sent total counts as 0
    EXPECT_EQ(day->sent.total_frag, 54);
    stats_log_write(day);
    write_back();
    const std::string text = log();
    EXPECT_NE(text.find("[totals 2025-12-31]\r\ntotal=1 2\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NOSUCH=99 99\r\n"), std::string::npos) << text;   // keys are never removed but moved ones
    daily_stats_release(day);
}

// Traffic counted after a start, before the deferred load of the day has
// read the log, is added to what the log holds: neither the load nor a
// flush right after the start loses it.
TEST_F(daily_stats_test, counts_made_before_the_load_add_to_the_log)
{
    const uint32_t mail = program_id(u"mail.exe");
    udp_con con;
    con.program = uint16_t(mail);
    con.prog_flags = prog_flag_program_moved;
    write_log("2026-01", "[programs 2026-01-01]\r\nmail.exe=100 200\r\n"
                         "[protocols 2026-01-01]\r\nUNKNOWN=100 200\r\n"
                         "[budgets 2026-01-01]\r\n5=100 200\r\n"
                         "[budgets_frag 2026-01-01]\r\n5=114 214\r\n"
                         "[totals 2026-01-01]\r\ntotal=100 200\r\ntotal_frag=114 214\r\n");
    daily_traffic_stats* day = daily_stats_current();
    daily_stats_account(day, packet(1, 1000, 1014, nullptr, &con), 4);
    daily_stats_account(day, packet(0, 40, 54, nullptr, &con), 4);
    stats_log_write(day);   // a flush right after the start: loads, then writes
    write_back();
    const std::string text = log();
    for (const char* line : {"mail.exe=1100 240\r\n", "UNKNOWN=1100 240\r\n", "[budgets 2026-01-01]\r\n5=1100 240\r\n",
                             "[budgets_frag 2026-01-01]\r\n5=1128 268\r\n", "total=1100 240\r\n",
                             "total_frag=1128 268\r\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    daily_stats_release(day);
}

// The month log is a file anyone may edit: counts past the 64-bit range,
// alone or joined with what was counted before the load, stop at the range's
// ends (they overflowed, undefined, before).
TEST_F(daily_stats_test, counts_past_the_range_stop_at_its_ends)
{
    const uint32_t mail = program_id(u"mail.exe");
    udp_con con;
    con.program = uint16_t(mail);
    con.prog_flags = prog_flag_program_moved;
    write_log("2026-01", "[programs 2026-01-01]\r\nmail.exe=9223372036854775807 -9223372036854775807\r\n"
                         "%6Dail.exe=9223372036854775807 -9223372036854775807\r\n"
                         "[totals 2026-01-01]\r\ntotal=9223372036854775807 -99999999999999999999\r\n");
    daily_traffic_stats* day = daily_stats_current();
    daily_stats_account(day, packet(1, 1000, 1014, nullptr, &con), 4);
    stats_log_write(day);
    write_back();
    const std::string text = log();
    EXPECT_NE(text.find("mail.exe=9223372036854775807 "), std::string::npos) << text;
    EXPECT_NE(text.find("total=9223372036854775807 "), std::string::npos) << text;
    daily_stats_release(day);
}

// Program names are keys of the log: whatever characters they hold ('=',
// '%', a leading ';' or blank), a restart reads each back under its own name.
TEST_F(daily_stats_test, program_names_with_ini_characters_survive_the_log)
{
    const std::u16string names[] = {u"a=b.exe", u"50%off.exe", u";semi.exe", u" blank.exe", u"[x].exe", u"%41.exe"};
    std::vector<uint32_t> ids;
    daily_traffic_stats* day = daily_stats_current();
    for (size_t i = 0; i < std::size(names); ++i) {
        ids.push_back(program_id(names[i]));
        udp_con con;
        con.program = uint16_t(ids.back());
        con.prog_flags = prog_flag_program_moved;
        daily_stats_account(day, packet(1, uint16_t(100 + i), 114, nullptr, &con), -1);
    }
    day = restart(day);
    for (size_t i = 0; i < std::size(names); ++i) {
        ASSERT_GT(day->received.programs.size(), size_t(ids[i]));
        EXPECT_EQ(day->received.programs[ids[i]], int64_t(100 + i)) << i;
    }
    daily_stats_release(day);
    write_back();
    const std::string text = log();
    EXPECT_NE(text.find("\r\na%3Db.exe=100 0\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\n%3Bsemi.exe=102 0\r\n"), std::string::npos) << text;
}

// Counts the writes of the file stand-in and kills the process at the one
// numbered kill_at (0: never).
struct kill_at_write : nt::file_faults {
    long writes = 0;
    long kill_at = 0;
    nt::status on_write(std::u16string_view, uint32_t) override
    {
        if (++writes == kill_at)
            ::raise(SIGKILL);
        return nt::status::success;
    }
};

// A process that counts and writes its log back five times is killed at
// each write the file system sees in turn. The log that is left is always
// one whole write-back: its totals belong together, and a restart reads
// them back.
TEST_F(daily_stats_test, a_kill_at_any_write_leaves_a_whole_log_that_reads_back)
{
    constexpr int rounds = 5;
    auto run_child = [&](long kill_at) {
        pid_t child = fork();
        if (child == 0) {
            kill_at_write faults;
            faults.kill_at = kill_at;
            nt::set_file_faults(&faults);
            daily_traffic_stats* day = daily_stats_current();
            for (int i = 0; i < rounds; ++i) {
                daily_stats_account(day, packet(1, 1000, 1014), 0);
                stats_log_write(day);
                write_back();
            }
            nt::set_file_faults(nullptr);
            _exit(int(std::min<long>(faults.writes, 250)));
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return status;
    };
    int status = run_child(0);
    ASSERT_TRUE(WIFEXITED(status));
    const long writes = WEXITSTATUS(status);
    ASSERT_GT(writes, rounds);
    ASSERT_LT(writes, 250);
    ASSERT_NE(log().find("total=5000 0\r\ntotal_frag=5070 0\r\n"), std::string::npos) << log();

    for (long n = 1; n <= writes; ++n) {
        std::filesystem::remove_all(log_path("2026-01").parent_path());
        status = run_child(n);
        ASSERT_TRUE(WIFSIGNALED(status)) << n;
        std::string text = log();
        // Killed before the first write-back was in place: no file, or the
        // new empty one that the write-back opened (its mark alone).
        if (text.empty() || text == "\xEF\xBB\xBF")
            continue;
        // One of the five write-backs, whole.
        bool whole = false;
        for (int k = 1; k <= rounds; ++k) {
            const std::string total = std::to_string(k * 1000), frag = std::to_string(k * 1014);
            whole = whole || (text.find("unknown=" + total + " 0\r\n") != std::string::npos &&
                              text.find("UNKNOWN=" + total + " 0\r\n") != std::string::npos &&
                              text.find("[budgets 2026-01-01]\r\n1=" + total + " 0\r\n") != std::string::npos &&
                              text.find("total=" + total + " 0\r\ntotal_frag=" + frag + " 0\r\n") !=
                                  std::string::npos);
        }
        EXPECT_TRUE(whole) << "killed at write " << n << " of " << writes << ":\n" << text;
        const size_t at = text.find("total=");
        ASSERT_NE(at, std::string::npos) << n;
        const std::string tail = text.substr(at + 6, text.find('\r', at) - at - 6);
        int64_t rx_total = 0, tx_total = 0;
        parse_counter_pair(std::u16string(tail.begin(), tail.end()), rx_total, tx_total);
        daily_traffic_stats* day = daily_stats_current();
        daily_traffic_stats_load(day);
        EXPECT_EQ(day->received.total, rx_total) << n;
        EXPECT_EQ(day->received.total_frag, rx_total / 1000 * 1014) << n;
        daily_stats_release(day);
        stat_files_flush();
    }
}

TEST(daily_stats_text, counter_pairs_parse_as_the_log_writes_them)
{
    struct row {
        std::u16string text;
        int64_t first, second;
    };
    const row rows[] = {
        {u"5230 1700", 5230, 1700},
        {u"  -12   7", -12, 7},
        {u"", 0, 0},
        {u"abc", 0, 0},
        {u"-", 0, 0},
        {u"12", 12, 0},
        {u"1\t2", 1, 2},
        {u"3 -4 5", 3, -4},
        {u"9223372036854775807 -9223372036854775808", INT64_MAX, INT64_MIN},
        {u"18446744073709551617 0", 1, 0},   // wraps, never traps
        {u"--5 6", 0, -5},   // the first "-" has no digits: 0; the second number reads "-5"
    };
    for (const row& r : rows) {
        int64_t a = -1, b = -1;
        parse_counter_pair(r.text, a, b);
        EXPECT_EQ(a, r.first) << std::string(r.text.begin(), r.text.end());
        EXPECT_EQ(b, r.second) << std::string(r.text.begin(), r.text.end());
    }
}

TEST(daily_stats_text, dates_paths_and_protocol_names)
{
    const uint32_t key = (2024u << 20) | (5u << 16) | (7u << 11);
    EXPECT_EQ(day_text(key), u"2024-05-07");
    EXPECT_EQ(month_log_path(u"C:\\Data\\", key), u"C:\\Data\\logs\\2024-05.ini");
    EXPECT_EQ(protocol_stat_name(protocol_stat_index(l7_http_c)), u"HTTP_C");
    EXPECT_EQ(protocol_stat_index(l7_e2k_c), protocol_stat_index(l7_e2k));
    EXPECT_EQ(protocol_stat_name(protocol_stat_index(l7_dc_cc)), u"DIRECTCONNECT");
    EXPECT_EQ(protocol_stat_index_of(u"e2k"), protocol_stat_index(l7_e2k_s));
    EXPECT_EQ(protocol_stat_index_of(u"E2K_S"), -1);   // a display name, not a statistics name
    EXPECT_EQ(protocol_stat_index_of(u"HTTP_C\u00e9"), -1);
}

// The analysis layer holds the day from its construction, writes it on
// notification 8 ("flush_usage_logs") and lets it go at destruction.
TEST_F(daily_stats_test, the_analysis_layer_holds_writes_and_releases_its_day)
{
    {
        ts_analyze layer(nullptr);
        ASSERT_TRUE(layer.daily_stats);
        EXPECT_EQ(layer.daily_stats->references, 1);
        daily_stats_account(layer.daily_stats, packet(1, 64, 78), -1);
        layer.notify(8, 0);
        write_back();
        EXPECT_NE(log().find("total=64 0\r\n"), std::string::npos) << log();
    }
    EXPECT_TRUE(the_stat_files_map().days.empty());
    EXPECT_TRUE(the_stat_files_map().months.empty());
}

}  // namespace
