// budgets_test.cpp: the budgets through a port's analysis layer and the
// egress layer's accounting step: next-reset dates, data.ini keys, volume
// and time counting, exhaustion and what it drops, sessions of two ports,
// the manual reset, the percentage and the budget command words.
#include <gtest/gtest.h>

#include "common/text/convert.h"
#include "common/timer/passive_timer.h"
#include "driver/analyze/tests/budget_fixture.h"
#include "driver/common/packet_entry_info.h"
#include "driver/control/global_settings.h"
#include "platform/machine/test_root.h"

namespace analyze_test {
namespace {

using namespace packet_test;

std::string packed_date(const cl::packed_time& t)
{
    std::string s;
    cl::packed_time_text(t, s, false);
    return s;
}

TEST(budget_next_reset, dates_by_reset_day)
{
    struct row {
        uint32_t year, month, day, reset_day;
        const char* next;
    };
    const row rows[] = {
        {2024, 1, 31, 31, "2024-03-01 00:00:00"},   // February has 29 days
        {2024, 1, 15, 31, "2024-01-31 00:00:00"},
        {2023, 1, 31, 31, "2023-03-01 00:00:00"},
        {2024, 1, 30, 30, "2024-03-01 00:00:00"},
        {2024, 1, 29, 29, "2024-02-29 00:00:00"},   // leap year
        {2023, 1, 29, 29, "2023-03-01 00:00:00"},
        {2024, 3, 15, 15, "2024-04-15 00:00:00"},
        {2024, 3, 14, 15, "2024-03-15 00:00:00"},
        {2024, 12, 20, 5, "2025-01-05 00:00:00"},   // December rolls the year
        {2024, 12, 31, 31, "2025-01-31 00:00:00"},
        {2024, 11, 30, 31, "2024-12-01 00:00:00"},   // the 31st November is the 1st December
        {2024, 11, 5, 31, "2024-12-01 00:00:00"},   // November has 30 days
        {2100, 2, 1, 29, "2100-03-01 00:00:00"},    // not a leap year
        {2000, 2, 1, 29, "2000-02-29 00:00:00"},    // a leap year
    };
    for (const row& r : rows) {
        const uint32_t last = cl::date_to_seconds(r.year, r.month, r.day, 13, 45, 10);
        EXPECT_EQ(packed_date(budget_next_reset(last, r.reset_day)), r.next)
            << r.year << "-" << r.month << "-" << r.day << " day " << r.reset_day;
    }
}

TEST(budget_numbers, a_port_key_gives_an_index)
{
    const int32_t rows[][2] = {{-5, -1}, {0, -1}, {1, 0}, {9, 8}, {10, 9}, {15, 9}};
    for (const auto& r : rows)
        EXPECT_EQ(budget_index_of_number(r[0]), r[1]) << r[0];
}

TEST(budget_volume_text, powers_of_1024_with_four_digits)
{
    EXPECT_EQ(budget_volume_text(999), "999");
    EXPECT_EQ(budget_volume_text(1536), "1.5K");
    EXPECT_EQ(budget_volume_text(5ull << 30), "5G");
}

class budgets : public budget_fixture {
protected:
    budgets()
    {
        // The fake clock's local time is 2026-01-01 00:00:00; last reset a
        // day before keeps the usage read from the file.
        data_text("[line A]\nbudget=1\n[budget1]\nhard_limit=1\nvolume_limit=1\nvolume_limit_unit=0\n"
                  "last_reset=" + std::to_string(now() - 86400) + "\n");
        budgets_load(&data);
    }
    static uint32_t now() { return cl::time_now_value(false); }
};

TEST_F(budgets, keys_of_the_file_are_read_with_their_units_and_limits)
{
    data_text("[budget1]\ntime_limit=90\nvolume_limit=5\nvolume_limit_unit=2\nreset_day=0\nlast_reset=1\n"
              "time_used_raw=7\nvolume_used_raw=8\n"
              "[budget2]\nreset_day=45\nhard_limit=3\nvolume_limit=3\nvolume_limit_unit=1\n"
              "[budget3]\nreset_day=15\ntime_used_raw=70\nvolume_used_raw=80\nlast_reset=" +
              std::to_string(now() - 3600) + "\n");
    budget_table_clear();
    budgets_load(&data);
    const budget_rec* r = the_budget_table().recs;
    EXPECT_EQ(r[0].time_limit, 5400);
    EXPECT_EQ(r[0].volume_limit, 5ll << 30);
    EXPECT_EQ(r[0].reset_day, 1u);
    EXPECT_FALSE(r[0].hard_limit);
    // Its last reset lies in 1970: reset at this first load.
    EXPECT_EQ(r[0].time_used, 0);
    EXPECT_EQ(r[0].volume_used, 0);
    EXPECT_EQ(r[0].last_reset, now());
    EXPECT_EQ(r[1].reset_day, 31u);
    EXPECT_TRUE(r[1].hard_limit);
    EXPECT_EQ(r[1].volume_limit, 3ll << 20);
    // A missing last reset resets too.
    EXPECT_EQ(r[1].last_reset, now());
    // Reset day 15 after a last reset an hour ago: usage kept.
    EXPECT_EQ(r[2].time_used, 70);
    EXPECT_EQ(r[2].volume_used, 80);
    EXPECT_EQ(packed_date(r[2].next_reset), "2026-01-15 00:00:00");
    for (int i = 0; i < budget_count; ++i)
        EXPECT_TRUE(r[i].loaded) << i;

    // A later load keeps the usage held in memory and takes the limits anew.
    the_budget_table().recs[2].volume_used = 1000;
    data_text("[budget3]\nreset_day=15\nvolume_used_raw=5\nvolume_limit=2\nlast_reset=" + std::to_string(now() - 3600) +
              "\n");
    budgets_load(&data);
    EXPECT_EQ(r[2].volume_used, 1000);
    EXPECT_EQ(r[2].volume_limit, 2048);
}

TEST_F(budgets, the_packet_that_passes_the_limit_exhausts_the_budget_once_and_ip_is_dropped)
{
    start();
    ASSERT_EQ(layer.budget.budget_index, 0);
    for (int i = 0; i < 10; ++i)
        send(udp_of_size(100));
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 1000);
    EXPECT_EQ(sink.sent.size(), 10u);
    EXPECT_FALSE(the_budget_table().recs[0].exhausted);
    EXPECT_EQ(traced("Budget exhausted\n"), 0u);

    send(udp_of_size(100));   // 1100 > 1024: still sent, the budget is exhausted
    EXPECT_EQ(sink.sent.size(), 11u);
    EXPECT_TRUE(the_budget_table().recs[0].exhausted);
    EXPECT_EQ(traced("Budget exhausted\n"), 1u);

    send(udp_of_size(100));
    receive(udp_of_size(60));
    send(ethernet(0x86DD, ipv6(17, udp_header(1, 2, 8))));
    EXPECT_EQ(sink.sent.size(), 11u);
    EXPECT_TRUE(sink.received.empty());
    send(arp_frame());
    receive(arp_frame());
    EXPECT_EQ(sink.sent.size(), 12u);
    EXPECT_EQ(sink.received.size(), 1u);
    // ARP passes; on a port that is not bridged it carries the not-counted
    // mark and adds nothing to the volume. The message is not written again.
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 1100);
    EXPECT_EQ(traced("Budget exhausted\n"), 1u);
    EXPECT_EQ(budget_used_percent(layer.budget), 100u);

    // "reset_budget" lifts the block and writes the budget at once.
    EXPECT_EQ(command(u"reset_budget"), "Budget 1 reset.\n");
    EXPECT_FALSE(the_budget_table().recs[0].exhausted);
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 0);
    const std::string file = data_file_text();
    EXPECT_NE(file.find("[budget1]"), std::string::npos) << file;
    EXPECT_NE(file.find("volume_used_raw=0"), std::string::npos) << file;
    EXPECT_NE(file.find("last_reset=" + std::to_string(now())), std::string::npos) << file;
    send(udp_of_size(100));
    EXPECT_EQ(sink.sent.size(), 13u);
}

// What an exhausted budget drops is counted with the drops of its direction,
// where pcnt's balances look for it.
TEST_F(budgets, the_packets_an_exhausted_budget_drops_count_as_drops_for_pcnt)
{
    machine::test_root root;
    cl::passive_timer flush_timer{"flush"}, slow_timer{"slow"};
    global_settings* gs = global_settings_object.construct(&global, global_settings_section,
                                                           global_settings_reg_path, &flush_timer, &slow_timer);
    ASSERT_TRUE(gs);
    gs->global_counters = true;
    const uint64_t tx = global_packet_counters.tx_drop_queue.load(), rx = global_packet_counters.rx_drop_queue.load();
    start();
    for (int i = 0; i < 11; ++i)
        send(udp_of_size(100));
    ASSERT_TRUE(the_budget_table().recs[0].exhausted);
    send(udp_of_size(100));
    send(udp_of_size(100));
    receive(udp_of_size(60));
    EXPECT_EQ(sink.sent.size(), 11u);
    EXPECT_TRUE(sink.received.empty());
    EXPECT_EQ(global_packet_counters.tx_drop_queue.load() - tx, 2u);
    EXPECT_EQ(global_packet_counters.rx_drop_queue.load() - rx, 1u);
    global_settings_object.destroy();
}

TEST_F(budgets, without_hard_limit_the_limit_is_passed_without_blocking)
{
    data_text("[line A]\nbudget=2\n[budget2]\nvolume_limit=1\nlast_reset=" + std::to_string(now() - 60) + "\n");
    budgets_load(&data);
    start();
    for (int i = 0; i < 20; ++i)
        send(udp_of_size(100));
    EXPECT_EQ(sink.sent.size(), 20u);
    EXPECT_FALSE(the_budget_table().recs[1].exhausted);
    EXPECT_EQ(budget_used_percent(layer.budget), 100u);
    EXPECT_EQ(traced("Budget exhausted\n"), 0u);
    // The port's status block shows it once per statistics slot.
    layer.cons_update_rates();
    EXPECT_EQ(status.budget_level, 100);
}

TEST_F(budgets, the_percentage_is_the_larger_share)
{
    data_text("[line A]\nbudget=2\n[budget2]\nvolume_limit=1\ntime_limit=10\ntime_used_raw=150\nreset_day=15\nlast_reset=" +
              std::to_string(now() - 60) + "\n");
    budget_table_clear();
    budgets_load(&data);
    connect();
    EXPECT_EQ(budget_used_percent(layer.budget), 0u);   // not yet read
    layer.select_section(u"line A");
    EXPECT_EQ(budget_used_percent(layer.budget), 25u);   // 150 s of 600 s
    send(udp_of_size(512));
    EXPECT_EQ(budget_used_percent(layer.budget), 50u);   // 512 of 1024 bytes
    the_budget_table().recs[1].loaded = false;
    EXPECT_EQ(budget_used_percent(layer.budget), 0u);
}

TEST_F(budgets, bytes_before_binding_count_at_binding_with_the_time_since_connect)
{
    connect();
    EXPECT_EQ(layer.budget.budget_index, budget_unread);
    EXPECT_EQ(command(u"budget"), "Budget data not yet read.\n");
    send(udp_of_size(300));
    receive(udp_of_size(200));
    receive(arp_frame());
    EXPECT_EQ(layer.budget.pre_bind[0], 300u);
    EXPECT_EQ(layer.budget.pre_bind[1], 200u);
    // The ARP frame of a port that is not bridged is not counted.
    EXPECT_EQ(layer.budget.pre_bind[3], 200u);
    advance_ms(5000);
    layer.select_section(u"line A");
    EXPECT_EQ(layer.budget.budget_index, 0);
    EXPECT_TRUE(layer.budget.active);
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 500);
    EXPECT_EQ(the_budget_table().recs[0].time_used, 5);
    EXPECT_EQ(the_budget_table().recs[0].active_sessions, 1);
    // A second bind in the same connection changes nothing.
    budget_session_bind(layer.budget, nullptr, 4);
    EXPECT_EQ(layer.budget.budget_index, 0);
}

TEST_F(budgets, a_port_that_is_not_connected_counts_nothing)
{
    layer.budget.budget_index = 0;
    send(udp_of_size(100));
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 0);
}

TEST_F(budgets, packets_the_analysis_passes_unstamped_are_not_counted)
{
    start();
    the_analysis_vars().passthru = 3;
    send(udp_of_size(1500));
    receive(udp_of_size(1500));
    the_analysis_vars().passthru = 0;
    EXPECT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 0);
    send(udp_of_size(100));
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 100);
}

TEST_F(budgets, with_traffic_stat_off_nothing_counts_and_a_recheck_lifts_the_block)
{
    machine::test_root root;   // the variables' registry copies
    cl::passive_timer flush_timer{"flush"}, slow_timer{"slow"};
    global_settings* gs = global_settings_object.construct(&global, global_settings_section,
                                                           global_settings_reg_path, &flush_timer, &slow_timer);
    ASSERT_TRUE(gs);
    ASSERT_TRUE(gs->traffic_stat);
    start();
    for (int i = 0; i < 11; ++i)
        send(udp_of_size(100));
    ASSERT_TRUE(the_budget_table().recs[0].exhausted);
    gs->traffic_stat = false;
    budget_recheck(&layer.budget);
    EXPECT_FALSE(the_budget_table().recs[0].exhausted);
    send(udp_of_size(100));
    EXPECT_EQ(sink.sent.size(), 12u);
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 1100);
    // Time is not counted either.
    advance_ms(5000);
    budget_session_stop(&layer.budget);
    EXPECT_EQ(the_budget_table().recs[0].time_used, 0);
    global_settings_object.destroy();
}

TEST_F(budgets, time_of_two_ports_is_added_when_the_last_stops)
{
    data_text("[budget4]\ntime_limit=1\nhard_limit=1\nlast_reset=" + std::to_string(now() - 60) + "\n");
    budgets_load(&data);
    budget_session a, b;
    budget_session_init(a);
    budget_session_init(b);
    budget_session_bind(a, nullptr, 3);
    budget_session_bind(b, nullptr, 3);
    EXPECT_EQ(the_budget_table().recs[3].active_sessions, 2);
    advance_ms(30000);
    budget_session_stop(&a);
    EXPECT_EQ(the_budget_table().recs[3].time_used, 0);
    advance_ms(30600);
    budget_session_stop(&b);
    // 60.6 s rounds to 61 s, which passes the limit of 60 s.
    EXPECT_EQ(the_budget_table().recs[3].time_used, 61);
    EXPECT_EQ(the_budget_table().recs[3].active_sessions, 0);
    EXPECT_TRUE(the_budget_table().recs[3].exhausted);
    EXPECT_EQ(traced("Budget exhausted\n"), 1u);
    // A stopped session stops nothing again.
    budget_session_stop(&b);
    EXPECT_EQ(the_budget_table().recs[3].active_sessions, 0);
    // Starting while active adds the time since the last addition.
    budget_session_start(&a);
    advance_ms(2000);
    budget_session_start(&a);
    EXPECT_EQ(the_budget_table().recs[3].time_used, 63);
}

TEST_F(budgets, a_raised_limit_lifts_the_block_at_the_next_recheck)
{
    start();
    for (int i = 0; i < 11; ++i)
        send(udp_of_size(100));
    ASSERT_TRUE(the_budget_table().recs[0].exhausted);
    data_text("[line A]\nbudget=1\n[budget1]\nhard_limit=1\nvolume_limit=2\nlast_reset=" +
              std::to_string(now() - 86400) + "\n");
    EXPECT_EQ(command(u"budget_changed"), "Budget data reread.\n");
    EXPECT_FALSE(the_budget_table().recs[0].exhausted);
    EXPECT_EQ(the_budget_table().recs[0].volume_limit, 2048);
    send(udp_of_size(100));
    EXPECT_EQ(sink.sent.size(), 12u);
}

TEST_F(budgets, saving_writes_budgets_with_usage_or_a_reset)
{
    start();
    send(udp_of_size(1500));
    budget_reset(4);
    budgets_save(&data, true);
    const std::string file = data_file_text();
    // The load reset the budget (its next reset was today): last reset now.
    struct key {
        const char16_t *section, *name, *value;
    };
    const std::u16string now_text = cl::format(u"%?", now());
    const key keys[] = {
        {u"budget1", u"time_used_raw", u"0"},    {u"budget1", u"volume_used_raw", u"1500"},
        {u"budget1", u"time_used", u"0:00"},     {u"budget1", u"volume_used", u"1.464K"},
        {u"budget1", u"last_reset", now_text.c_str()},
        {u"budget5", u"time_used_raw", u"0"},    {u"budget5", u"volume_used_raw", u"0"},
        {u"budget5", u"time_used", u"0:00"},     {u"budget5", u"volume_used", u"0"},
        {u"budget5", u"last_reset", now_text.c_str()},
    };
    cl::cached_ini reread;
    reread.storage = &disk;
    reread.timer = nullptr;
    reread.set_file(data_path, false);
    for (const key& k : keys) {
        std::u16string v;
        EXPECT_TRUE(reread.get_string(k.section, k.name, v)) << cl::to_multibyte(std::u16string(k.name));
        EXPECT_EQ(v, k.value) << cl::to_multibyte(std::u16string(k.section) + u" " + k.name);
    }
    EXPECT_EQ(file.find("[budget2]"), std::string::npos) << file;
    // Saved once, a budget without usage is skipped.
    budget_reset(0);
    budgets_save(&data, false);
    the_budget_table().recs[4].last_reset = 7;
    budgets_save(&data, true);
    EXPECT_EQ(data_value(u"budget5", u"last_reset"), std::u16string(cl::format(u"%?", now())));
}

TEST_F(budgets, the_printout_of_the_port_budget)
{
    data_text("[line A]\nbudget=3\n[budget3]\nhard_limit=1\nvolume_limit=2\nvolume_limit_unit=1\ntime_limit=90\n"
              "reset_day=31\nlast_reset=" + std::to_string(cl::date_to_seconds(2025, 12, 31, 0, 0, 0)) +
              "\ntime_used_raw=1350\nvolume_used_raw=1048576\n");
    budget_table_clear();   // the usage is read at the first load only
    budgets_load(&data);
    start();
    EXPECT_EQ(command(u"budget"), "Budget 3:\n"
                                  "   Volume limit: 2M (2,097,152 bytes)\n"
                                  "   Volume used:  1M (1,048,576 bytes), 50%\n"
                                  "   Time limit:   90m 0s (5,400 secs)\n"
                                  "   Time used:    22m 30s (1,350 secs), 25%\n"
                                  "   Hard limit:   yes\n"
                                  "   Reset day:    31; last reset 2025-12-31 00:00:00; next 2026-01-31 00:00:00\n");
    data_text("[line A]\nbudget=0\n");
    EXPECT_EQ(command(u"budget_changed"), "Budget data reread.\n");
    EXPECT_EQ(command(u"budget"), "No budget counting selected.\n");
}

TEST_F(budgets, command_words_and_their_failures)
{
    connect();
    struct row {
        const char16_t* line;
        const char* reply;
    };
    // No section yet: the words that need the file have none.
    const row without_section[] = {
        {u"budget_changed", "No file.\n"},   {u"budgets_changed", "No file.\n"}, {u"save_budget", "No file.\n"},
        {u"save_budgets", "No file.\n"},     {u"reset_budget 11", "unknown budget.\n"},
        {u"reset_budget 0", "unknown budget.\n"}, {u"reset_budgets", "unknown budget.\n"},
        {u"reset_budget -7", "unknown budget.\n"}, {u"reset_budget 99999999999999999999", "unknown budget.\n"},
        {u"reset_budget 10", "Budget 10 reset.\n"},
    };
    for (const row& r : without_section)
        EXPECT_EQ(command(r.line), r.reply) << cl::to_multibyte(std::u16string(r.line));
    layer.select_section(u"line A");
    const row with_section[] = {
        {u"save_budgets", "Budget data saved.\n"},
        {u"reset_budgets -1", "Budget 1 reset.\n"},
        {u"reset_budget  2", "Budget 2 reset.\n"},
        {u"budgets_changed", "Budget data reread.\n"},
    };
    for (const row& r : with_section)
        EXPECT_EQ(command(r.line), r.reply) << cl::to_multibyte(std::u16string(r.line));
}

// While the port stays connected: time used grows with the periodic step and
// a time limit blocks when it is reached; the message comes once, however
// often the budget is checked again.
TEST_F(budgets, a_time_limit_blocks_while_the_port_is_connected)
{
    data_text("[line A]\nbudget=2\n[budget2]\nhard_limit=1\ntime_limit=1\nreset_day=15\nlast_reset=" +
              std::to_string(now() - 3600) + "\n");
    budgets_load(&data);
    start();
    ASSERT_EQ(layer.budget.budget_index, 1);
    for (int step = 0; step < 12; ++step) {   // 60 s in the 5 s steps of the analysis layer
        advance_ms(5000);
        layer.analysis_tick();
    }
    EXPECT_EQ(the_budget_table().recs[1].time_used, 60);
    EXPECT_FALSE(the_budget_table().recs[1].exhausted);
    send(udp_of_size(100));
    EXPECT_EQ(sink.sent.size(), 1u);
    advance_ms(5000);
    layer.analysis_tick();
    EXPECT_EQ(the_budget_table().recs[1].time_used, 65);
    EXPECT_TRUE(the_budget_table().recs[1].exhausted);
    send(udp_of_size(100));
    EXPECT_EQ(sink.sent.size(), 1u);
    // Checked again (a reread of the file) while still exhausted: no new message.
    EXPECT_EQ(command(u"budget_changed"), "Budget data reread.\n");
    advance_ms(5000);
    layer.analysis_tick();
    EXPECT_TRUE(the_budget_table().recs[1].exhausted);
    EXPECT_EQ(traced("Budget exhausted\n"), 1u);
}

// The reset day comes while the port is connected: the budget is reset then
// and the block it had is lifted.
TEST_F(budgets, the_reset_day_resets_a_connected_budget)
{
    data_text("[line A]\nbudget=1\n[budget1]\nhard_limit=1\nvolume_limit=1\nreset_day=2\nlast_reset=" +
              std::to_string(now() - 86400) + "\n");
    budgets_load(&data);
    start();
    for (int i = 0; i < 11; ++i)
        send(udp_of_size(100));
    ASSERT_TRUE(the_budget_table().recs[0].exhausted);
    EXPECT_EQ(packed_date(the_budget_table().recs[0].next_reset), "2026-01-02 00:00:00");
    advance_ms(86'400'000);   // past midnight of the 2nd
    layer.analysis_tick();
    EXPECT_FALSE(the_budget_table().recs[0].exhausted);
    EXPECT_EQ(the_budget_table().recs[0].volume_used, 0);
    EXPECT_EQ(packed_date(the_budget_table().recs[0].next_reset), "2026-02-02 00:00:00");
    send(udp_of_size(100));
    EXPECT_EQ(sink.sent.size(), 12u);   // the eleven before the block, and this one
}

// What a kill takes: the file holds the time used as of the last periodic
// save of the connected port, not only what the last stop added.
TEST_F(budgets, the_periodic_save_holds_the_time_of_the_running_session)
{
    start();
    advance_ms(600'000);
    layer.save_port_settings(false);
    EXPECT_EQ(data_value(u"budget1", u"time_used_raw"), u"600");
    advance_ms(600'000);
    layer.save_port_settings(false);
    EXPECT_EQ(data_value(u"budget1", u"time_used_raw"), u"1200");
}

}  // namespace
}  // namespace analyze_test
