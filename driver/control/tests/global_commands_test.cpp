// global_commands_test.cpp: the global command words through the control
// device's request (no port open), the timer styles, numbered placeholders
// and the on/off switch.
#include "driver/control/global_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "common/clock/hrtime.h"
#include "common/ini/cached_ini.h"
#include "driver/analyze/ping_answer.h"
#include "driver/common/tcp_con.h"
#include "driver/common/udp_con.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/common/bin_allocator.h"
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
#include "driver/control/global_settings.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/control/sh_event.h"
#include "driver/control/tests/standin_recorder.h"
#include "platform/shared/event_object.h"
#include "driver/port/tests/command_fixture.h"
#include "driver/control/timer_styles.h"

namespace {
using command_test::driver_fixture;
using command_test::narrow;
using command_test::wide;

// Pairs a command line with the exact reply it must give, the form in which most tests here are
// written. A line goes through the driver fixture, the reply comes back as text, and the tests
// then look at the state behind it: the settings, the program table, the ini cache or the log of
// notifications. Rows of one table run against the same driver in order, so a later row often
// proves that an earlier refused one changed nothing. Some state belongs to the process and not to
// the fixture, and those tests set it first or put it back. The last two tests call the helpers
// for names, placeholders and switches directly, without a driver.
struct row {
    std::string line, reply;
};

// Runs the lines in the order given, since state carries over from row to row. A wrong reply is
// reported with its line and the remaining rows still run, so one early mistake can show up again
// in later rows.
void run_rows(driver_fixture& drv, std::initializer_list<row> rows)
{
    for (const row& r : rows)
        EXPECT_EQ(drv.command(r.line), r.reply) << r.line;
}

TEST(global_commands, assert_counter)
{
    driver_fixture drv;
    // The counter is not part of the fixture, so an earlier test may have left it at another
    // value; the first row expects 0.
    assert_count = 0;
    // Numbers from -2147483648 to 4294967295 are taken and stored as 32 unsigned bits, so -1 reads
    // back as 4294967295. Beyond that they are refused: 4294967298 is 2^32 + 2 and would become 2
    // if it were cut. The last row still shows 2147483648, the value set before the three
    // refusals.
    run_rows(drv, {
                      {"assert", "assert_count=0\n"},
                      {"set_assert 5", "assert_count=5\n"},
                      {"fail_assert", ""},
                      {"assert", "assert_count=6\n"},
                      {"set_assert", "invalid assert_count\n"},
                      {"set_assert x", "invalid assert_count\n"},
                      {"assert", "assert_count=6\n"},
                      {"set_assert -1", "assert_count=4294967295\n"},
                      {"set_assert 4294967295", "assert_count=4294967295\n"},
                      {"set_assert -2147483648", "assert_count=2147483648\n"},
                      {"set_assert 4294967298", "invalid assert_count\n"},   // not cut to its low 32 bits
                      {"set_assert -2147483649", "invalid assert_count\n"},
                      {"set_assert 18446744073709551618", "invalid assert_count\n"},
                      {"assert", "assert_count=2147483648\n"},
                  });
}

TEST(global_commands, numbers_for_the_driver_and_the_program_table)
{
    driver_fixture drv;
    command_standin_log().clear();
    // The two commands treat bad input differently: set_driver_data stays silent and keeps the old
    // number, while foreground_pid answers with an error. 4294967301 is 2^32 + 5, so a cut would
    // have picked program 5.
    run_rows(drv, {
                      {"set_driver_data 77", ""},
                      {"set_driver_data none", ""},
                      {"foreground_pid 42", ""},
                      {"foreground_pid -1", ""},
                      {"foreground_pid", "missing or invalid program number!\n"},
                      {"foreground_pid abc", "missing or invalid program number!\n"},
                      {"foreground_pid 4294967301", "missing or invalid program number!\n"},
                      {"set_driver_data 4294967374", ""},   // does not fit: no change
                  });
    // 77 survives both later commands. 4294967374 is 2^32 + 78, so a cut to 32 bits would show
    // here as 78.
    EXPECT_EQ(the_global_settings()->driver_data, 77);
    EXPECT_EQ(the_prog_table().foreground_pid.load(), -1);   // the last number given
}

TEST(global_commands, words_handed_to_their_subsystems)
{
    driver_fixture drv;
    // The check at the end compares the whole list, so whatever was logged before the commands run
    // has to go.
    standin_log().notifications.clear();
    command_standin_log().clear();
    run_rows(drv, {
                      {"flush", "settings.ini, data.ini, budgets and traffic stats flushed.\n"},
                      {"flush_usage_logs", "traffic stats flushed.\n"},
                      {"dump in -save",
                       "dump in (3)\ndump data: outgoing before, incoming before.\ndump setting saved.\n"},
                  });
    // Pairs of type and value in the order sent. Three commands ran and exactly two notifications
    // are expected, with the {1, 0} of flush first.
    EXPECT_EQ(standin_log().notifications, (std::vector<std::pair<int, int>>{{1, 0}, {8, 0}}));
}

// The round-trip tables: set, shown as a curve over the load, refused when
// a value is missing or out of range, saved on request.
TEST(global_commands, rtt_tables_are_set_printed_and_saved)
{
    driver_fixture drv;
    // The curve is a / load + b through the two given points. For 30, 50000 and 10000 that gives a
    // = 1,714,285.7 and b = -7,142.9, so load 10 yields 171,428.5 - 7,142.9 = 164,285 after
    // truncation. Truncation also explains 49,999 at load 30. Load 0 has no finite value on the
    // curve and shows 1,048,576. The refused rows have a zero rtt_100, an rtt_c below rtt_100, and
    // a missing third number.
    run_rows(drv, {
                      {"tx_var_rtt_tab 30 50000 10000",
                       "tx_var_rtt_tab: c=30, rtt_c=50,000, rtt_100=10,000\n"
                       "  0  1,048,576\n"
                       " 10    164,285\n"
                       " 20     78,571\n"
                       " 30     49,999\n"
                       " 40     35,714\n"
                       " 50     27,142\n"
                       " 60     21,428\n"
                       " 70     17,346\n"
                       " 80     14,285\n"
                       " 90     11,904\n"
                       "100     10,000\n"},
                      {"tx_var_rtt_tab 100 50000 0", "bad value in parameter.\n"},
                      {"tx_var_rtt_tab 50 1000 2000", "bad value in parameter.\n"},
                      {"tx_var_rtt_tab 50 20000", "you need to specify 3 parameters: c, rtt_c, rtt_100\n"},
                  });
    // Still the values of the first command: the refused lines named 100 and 50 for c, and neither
    // may leave a part of itself behind.
    const rtt_tab& t = the_global_settings()->tx_var_rtt_tab;
    EXPECT_EQ(t.c, 30u);
    EXPECT_EQ(t.rtt_c, 50000u);
    const std::string reply = drv.command("rx_coop_rtt_tab 40 20k 1k -save");
    EXPECT_EQ(reply.rfind("rx_coop_rtt_tab: c=40, rtt_c=20,000, rtt_100=1,000\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("100      1,000\nvalues saved.\n")) << reply;
    std::u16string v;
    // The middle parameter, rtt_c, is stored under the table's name with "_v" added, and as plain
    // digits: 20k was typed, 20000 is kept.
    ASSERT_TRUE(the_global_settings()->ini->get_string(u"param", u"rx_coop_rtt_tab_v", v));
    EXPECT_EQ(v, u"20000");
}

// "protnames": the layer-7 filter names, 55 lines from UNKNOWN to QUIC_S.
TEST(global_commands, protnames_lists_the_protocol_filter_names)
{
    driver_fixture drv;
    const std::string reply = drv.command("protnames");
    // A search backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(reply.rfind("UNKNOWN\nUNKNOWN_BULK\nDNS_C\nFTPCMD_C\nHTTP_C\n", 0), 0u) << reply;
    EXPECT_TRUE(reply.ends_with("\nQUIC_C\nQUIC_S\n")) << reply;
    // Each name ends its line, so the newlines count the names.
    EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 55);
}

// "sizeof": nine lines in their order, each a record's size in bytes.
TEST(global_commands, sizeof_lists_the_record_sizes)
{
    driver_fixture drv;
    const std::string reply = drv.command("sizeof");
    const char* names[] = {"tcp_con", "udp_con", "ts_info", "tcp_label", "ping_sig",
                           "icmp_label", "string", "wstring", "KFLOATING_SAVE"};
    std::map<std::string, uint64_t> sizes;
    // The position in the reply where the next line must start. Comparing there, and not searching
    // for the name, is what pins the order and rules out extra text between lines.
    size_t at = 0;
    for (const char* name : names) {
        const std::string lead = std::string("sizeof(") + name + ")=";
        ASSERT_EQ(reply.compare(at, lead.size(), lead), 0) << reply;
        size_t end = reply.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string digits = reply.substr(at + lead.size(), end - at - lead.size());
        ASSERT_FALSE(digits.empty());
        // std::stoull stops at the first character that is not a digit without complaint, so a
        // unit or other trailing text would go unnoticed without this check.
        ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
        sizes[name] = std::stoull(digits);
        at = end + 1;
    }
    // The cursor has reached the end, so no tenth line follows.
    EXPECT_EQ(at, reply.size()) << reply;
    EXPECT_EQ(sizes["ts_info"], 288u);         // the info area of a packet block
    // The parts add up to 51 bytes, and the next multiple of 8 is 56.
    EXPECT_EQ(sizes["ping_sig"], 56u);         // 8 + 4 + 4 + 8 + 8 + 3 + 16 bytes, aligned to 8
    EXPECT_EQ(sizes["string"], sizeof(std::string));
    EXPECT_EQ(sizes["wstring"], sizeof(std::u16string));
    EXPECT_EQ(sizes["KFLOATING_SAVE"], 4u);
    // The connection records are measured as the analysis layer builds them.
    EXPECT_EQ(sizes["tcp_con"], sizeof(tcp_con));
    EXPECT_EQ(sizes["udp_con"], sizeof(udp_con));
    EXPECT_EQ(sizes["ping_sig"], sizeof(ping_sig));
    EXPECT_GT(sizes["udp_con"], 4 * sizeof(std::string));   // the common base holds four strings
}

// "set_events" sets the event that the programs opened as "unload_event".
TEST(global_commands, set_events_sets_the_unload_event)
{
    driver_fixture drv;
    EXPECT_EQ(drv.command("set_events"), "");   // no such share yet: nothing to set
    // Plays the event a program would own. The share is given the same object, so this pointer
    // sees what the command does to it.
    std::shared_ptr<shared::event_object> user_event = shared::event_object::create();
    ASSERT_TRUE(user_event);
    global_sharer()->create_event_share("unload_event")->hold(user_event);
    EXPECT_FALSE(user_event->is_set());
    EXPECT_EQ(drv.command("set_events"), "");
    EXPECT_TRUE(user_event->is_set());
}

TEST(global_commands, memory_statistics)
{
    driver_fixture drv;
    // The switch belongs to the process, so the expected words depend on how it stands on entry.
    // Two "memstat" commands flip it and flip it back, which leaves later tests the setting they
    // would have had.
    bool was_on = cl::alloc_statistics.load();
    std::string first = std::string("memory stats tracking is now: ") + (was_on ? "off" : "on") + "\n";
    std::string second = std::string("memory stats tracking is now: ") + (was_on ? "on" : "off") + "\n";
    run_rows(drv, {{"memstat", first}, {"memstat", second}});
    EXPECT_EQ(cl::alloc_statistics.load(), was_on);
    // The figures depend on what the process has allocated so far, so only the presence of a reply
    // is checked.
    EXPECT_FALSE(drv.command("mem").empty());
}

TEST(global_commands, timer_styles)
{
    driver_fixture drv;
    // Built from the clock's present style, because the time source in use is chosen for the whole
    // process and another test may have selected a different one.
    std::string in_use = "timerstyle is now " + narrow(timerstyle_name(uint32_t(cl::hrtime_clock.style))) + " (" +
                         std::to_string(cl::hrtime_clock.style) + ")\n";
    // The command changes only the style for the next restart, never the one in use. Names are
    // matched by case, so "Ticks" gets the same list as "-?". A number is checked at its full
    // width: 4294967297 is 2^32 + 1 and must not pass as tsc.
    run_rows(drv, {
                      {"timerstyle", in_use + "after next restart timerstyle is perfcnt (2)\n"},
                      {"timerstyle 0", "invalid timerstyle.\n"},
                      {"timerstyle 9", "invalid timerstyle.\n"},
                      {"timerstyle -7", "invalid timerstyle.\n"},
                      {"timerstyle 4294967297", "invalid timerstyle.\n"},            // not wrapped to 1
                      {"timerstyle 18446744073709551619", "invalid timerstyle.\n"},  // nor to 3
                      {"timerstyle -?", "available timerstyles are:\n  tsc (1)\n  perfcnt (2)\n  ticks (3)\n"
                                        "  interrupt (4)\n  tsc_raw (5)\n"},
                      {"timerstyle Ticks", "available timerstyles are:\n  tsc (1)\n  perfcnt (2)\n  ticks (3)\n"
                                           "  interrupt (4)\n  tsc_raw (5)\n"},
                      {"timerstyle ticks", "after next restart timerstyle is ticks (3)\n"},
                      {"timerstyle 4", "after next restart timerstyle is interrupt (4)\n"},
                  });
    // The last accepted row was 4, and it is in the ini without a "-save". The fallback of 0 would
    // show if the key were absent.
    EXPECT_EQ(global_ini()->get_int(u"param", u"timerstyle", 0), 4);
}

// Numbers too large for the variable are refused by gset with its reply,
// never wrapped into range; the largest that fit are taken.
TEST(global_commands, gset_refuses_numbers_that_do_not_fit)
{
    driver_fixture drv;
    // Many of the refused numbers would wrap to something valid: 4294967298 is 2^32 + 2, a legal
    // latency, and 4295033721 comes down to 889 in 16 bits, the default port, so a wrap could pass
    // unseen. The limit follows the variable, so 2^64 - 1 fits max_session_dump_size but not the
    // signed strong_weak_diff. The three reads at the end show that the refusals changed nothing.
    run_rows(drv, {
                      {"gset send_usage_metadata 4294967297", "bad value.\n"},
                      {"gset send_usage_metadata 4294967296", "bad value.\n"},
                      {"gset send_usage_metadata 1", "send_usage_metadata = 1\n"},
                      {"gset trace_flush 4294967297", "bad value.\n"},
                      {"gset udp_timeout 18446744073709551616", "bad value.\n"},
                      {"gset udp_timeout 4294967296", "bad value.\n"},
                      {"gset udp_timeout 4294967295", "udp_timeout = 4294967295\n"},
                      {"gset max_session_dump_size 18446744073709551616", "bad value.\n"},
                      {"gset max_session_dump_size 18446744073709551615",
                       "max_session_dump_size = 18446744073709551615\n"},
                      {"gset strong_weak_diff 18446744073709551615", "bad value.\n"},
                      {"gset strong_weak_diff -2147483649", "bad value.\n"},
                      {"gset strong_weak_diff -2147483648", "strong_weak_diff = -2147483648\n"},
                      {"gset keep_ppinfo 18446744073709551617", "bad value.\n"},
                      {"gset keep_ppinfo 4294967296", "bad value.\n"},
                      {"gset net_talk_port 4295033721", "bad value.\n"},
                      {"gset latency 4294967298", "bad value.\n"},
                      {"gset udp_timeout", "udp_timeout = 4294967295\n"},
                      {"gset send_usage_metadata", "send_usage_metadata = 1\n"},
                      {"gset latency", "latency = 2\n"},
                  });
}

TEST(global_commands, name_tables_and_numbered_placeholders)
{
    name_value_table t;
    t.default_name = u"none";
    t.default_value = 99;
    // The null name ends the array. Two names share the number 2 on purpose, to settle which one a
    // lookup by number returns.
    const name_value_table::pair pairs[] = {{u"b", 2}, {u"a", 1}, {u"also_b", 2}, {nullptr, 0}};
    t.fill(pairs);
    EXPECT_EQ(t.value_of(u"b"), 2u);
    EXPECT_EQ(t.value_of(u"B"), 99u);
    EXPECT_EQ(t.name_of(2), u"also_b");   // the last name added for a number wins
    EXPECT_EQ(t.name_of(3), u"none");
    // In the pattern %1 is the name and %2 the number. The result is ordered by number, not by
    // insertion, and "b" does not appear because "also_b" took over its number.
    EXPECT_EQ(t.list(u"[%2=%1]"), u"[1=a][2=also_b]");

    // A placeholder takes all the digits that follow the percent sign, so %12 is number twelve and
    // not %1 followed by a 2. One without an argument stays in the text, as does a lone percent
    // sign.
    struct case_row {
        std::u16string text, result;
    } rows[] = {
        {u"%2 %1 %2", u"y x y"},
        {u"%1%1", u"xx"},
        {u"100% %3 %", u"100% %3 %"},
        {u"%12 %1", u"%12 x"},
        {u"%", u"%"},
    };
    for (const case_row& r : rows)
        EXPECT_EQ(positional_format(r.text).arg(u"x").arg(u"y").str(), r.result) << narrow(r.text);
}

TEST(global_commands, on_off_switch_answers_and_decides)
{
    // The result is 1 to switch on, 0 to switch off and -1 when the caller has nothing to change,
    // be it a question, a repeat of the present state or an unknown word. Leading blanks are
    // skipped, text after the first word is ignored, and "On" does not count as "on".
    struct switch_row {
        bool current;
        std::string word, reply;
        int result;
    } rows[] = {
        {false, "", "perf is off\n", -1},
        {true, "  ", "perf is on\n", -1},
        {false, "on", "perf switched on.\n", 1},
        {false, "1", "perf switched on.\n", 1},
        {true, "on", "perf is already on.\n", -1},
        {true, "1", "perf is already on.\n", -1},
        {true, "off", "perf switched off.\n", 0},
        {true, " 0 rest", "perf switched off.\n", 0},
        {false, "off", "perf is already off.\n", -1},
        {false, "On", "use 'on' or 'off' to switch perf on or off.\n", -1},
        {false, "yes", "use 'on' or 'off' to switch perf on or off.\n", -1},
    };
    for (const switch_row& r : rows) {
        std::u16string reply;
        // Fresh for each row, so a reply holds only the text of its own call.
        cl::wstring_trace sink(&reply);
        cl::tracer out;
        cl::tracer_add(&out, &sink);
        std::u16string word = wide(r.word);
        const char16_t* cursor = word.c_str();
        EXPECT_EQ(on_off_switch(cursor, r.current, u"perf", &out), r.result) << r.word;
        EXPECT_EQ(narrow(reply), r.reply) << r.word;
    }
}

}  // namespace
