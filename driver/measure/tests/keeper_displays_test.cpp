// keeper_displays_test.cpp: the keeper's class statistics display ("cperf")
// with its headers, the scheduler timer's statistics that set the port
// credit's cap, and the regulator's settled test that ends a burst phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/clock/hrtime.h"
#include "driver/control/global_settings.h"
#include "driver/control/tests/var_fixture.h"
#include "driver/measure/keeper_shaping.h"
#include "driver/measure/pinger.h"
#include "driver/measure/tests/keeper_fixture.h"
#include "platform/nt/clock.h"

using keeper_test::test_chain;

namespace {

// Runs of the scheduler's timer: count intervals of d µs after t; returns
// the time of the last run.
uint32_t timer_runs(stat_keeper& k, uint32_t t, uint32_t d, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        t += d;
        stat_keeper_timer_stats(k, t);
    }
    return t;
}

}  // namespace

TEST(class_table, a_row_per_slot_with_a_header_first_every_17_rows_and_when_the_columns_change)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    var_test::reply shown;
    k.net_talk = false;
    k.prio_hist = {{5, 1000}, {0, 200}};
    k.slot_tick(1);
    EXPECT_EQ(shown.take(), "");   // the display is off
    k.class_tracer = shown.out();
    k.header_counter = 255;        // as "cperf on" leaves it
    const std::string header = "\n    p5    p0    sum\n", row = "  1000   200   1200\n";
    k.slot_tick(1);
    EXPECT_EQ(shown.take(), header + row);
    for (int i = 0; i < 16; ++i)
        k.slot_tick(1);
    std::string rows;
    for (int i = 0; i < 16; ++i)
        rows += row;
    EXPECT_EQ(shown.take(), rows);
    k.slot_tick(1);
    EXPECT_EQ(shown.take(), header + row);
    // A new priority changes the columns: a header at once.
    k.prio_hist = {{5, 1000}, {2, 30}, {0, -4}};
    k.slot_tick(1);
    EXPECT_EQ(shown.take(), "\n    p5    p2    p0    sum\n  1000    30    -4   1026\n");
    // With net_talk the LAN's columns go first, each part with its sum.
    k.net_talk = true;
    k.lan_prio_hist = {{7, 3000}};
    k.slot_tick(1);
    EXPECT_EQ(shown.take(), "\n    p7    sum |     p5    p2    p0    sum\n  3000   3000 |   1000    30    -4   1026\n");
    k.class_tracer = nullptr;
}

TEST(timer_stats, the_deviation_of_the_intervals)
{
    struct row {
        timer_stats_record r;
        uint32_t deviation;
    };
    const row rows[] = {
        {{0, 0, 0}, 0},
        {{5000, 1, 25'000'000}, 0},                  // one interval
        {{60, 3, 1400}, 8},                          // 10, 20, 30: sqrt(66)
        {{40000, 2, 800'000'000}, 0},                // two equal intervals
        {{40000, 2, 700'000'000}, 0},                // sum² / count above the squares (inconsistent)
        {{30000, 2, 500'000'000}, 5000},             // 10 000 and 20 000
        {{5'000'000'000ull, 2, 12'500'000'000'000'000'000ull}, 0},   // sum² past 64 bits
    };
    for (const row& r : rows)
        EXPECT_EQ(timer_deviation(r.r), r.deviation) << r.r.sum << " " << r.r.count;
}

TEST(timer_stats, ten_seconds_of_intervals_set_the_port_credit_cap_and_the_debit)
{
    var_test::driver_settings d;
    global_settings& gs = d.start();
    test_chain c;
    stat_keeper& k = *c.keeper;
    keeper_test::trace_capture trace;
    ASSERT_EQ(k.port_credit_max, 15000u);
    // The first run only starts the statistics; intervals of 1 ms and less
    // or above 100 ms are left out, 100 ms counts.
    uint32_t t = timer_runs(k, 7, 1000, 1);
    EXPECT_FALSE(k.timer_stats.count);
    t = timer_runs(k, t, 1000, 3);
    t = timer_runs(k, t, 100'001, 1);
    EXPECT_EQ(k.timer_stats.count, 0u);
    t = timer_runs(k, t, 100'000, 1);
    t = timer_runs(k, t, 1001, 1);
    EXPECT_EQ(k.timer_stats.count, 2u);
    EXPECT_EQ(k.timer_stats.sum, 101'001u);
    k.timer_stats = {};
    // 60 ms intervals: the cap goes up to its ceiling of 50 ms.
    t = timer_runs(k, t, 60'000, 167);
    EXPECT_EQ(trace.take(), "timer diff2=-35000 avg=60000 dev=0 cnt=167 new_time=50000 settle_time=0\n");
    EXPECT_EQ(k.port_credit_max, 50'000u);
    EXPECT_EQ(k.timer_debit, 0u);
    EXPECT_EQ(k.timer_stats.count, 0u);
    // 20 ms: halfway down; what the cap lost the scheduler owes.
    t = timer_runs(k, t, 20'000, 500);
    EXPECT_EQ(k.port_credit_max, 50'000u);   // 10 s not yet passed
    t = timer_runs(k, t, 20'000, 1);
    EXPECT_EQ(trace.take(), "timer diff2=15000 avg=20000 dev=0 cnt=501 new_time=35000 settle_time=15000\n");
    EXPECT_EQ(k.port_credit_max, 35'000u);
    EXPECT_EQ(k.timer_debit, 15'000u);
    // Alternating 10 and 30 ms: the deviation (about 10 ms) counts by
    // timer_dev_factor: 19 980 + 9999 / 2 = 24 979, halfway to 35 000.
    gs.timer_dev_factor = 50;
    for (int i = 0; i < 250; ++i) {
        t = timer_runs(k, t, 10'000, 1);
        t = timer_runs(k, t, 30'000, 1);
    }
    EXPECT_EQ(k.port_credit_max, 35'000u);   // exactly 10 s: not past it
    timer_runs(k, t, 10'000, 1);
    EXPECT_EQ(trace.take(), "timer diff2=5011 avg=19980 dev=9999 cnt=501 new_time=29989 settle_time=20011\n");
    EXPECT_EQ(k.port_credit_max, 29'989u);
    EXPECT_EQ(k.timer_debit, 20'011u);
}

TEST(timer_stats, short_intervals_leave_the_cap_at_the_timer_resolution)
{
    test_chain c;
    stat_keeper& k = *c.keeper;
    keeper_test::trace_capture trace;
    nt::set_foreign_timer_resolution(100'000);   // someone holds 10 ms
    cl::timer_resolution_refresh();
    const uint32_t figure = nt::query_timer_resolution() / 10 + 1;
    EXPECT_EQ(cl::timer_resolution_us(), figure);
    const uint32_t base = std::max(figure, 5000u);
    uint32_t t = timer_runs(k, 0, 2000, 1);
    timer_runs(k, t, 2000, 5001);
    const uint32_t expected = base < 15000 ? (base + 15000) / 2 : base;
    EXPECT_EQ(k.port_credit_max, expected);
    EXPECT_EQ(k.timer_debit, base < 15000 ? 15000 - expected : 0);
    nt::set_foreign_timer_resolution(0);
    cl::timer_resolution_refresh();
    trace.take();
}

TEST(burst_phase, ends_by_time_or_a_steady_rate_and_toward_the_destination_only_once_settled)
{
    struct row {
        bool time_up, settle_on_rise;
        int32_t steady;
        bool settled, over;
    };
    const row rows[] = {
        {true, true, 0, false, true},   {true, false, 0, false, true},   // the end time ends either phase
        {false, true, 4, true, false},  {false, true, 5, false, true},   // toward the target: 5 steady slots
        {false, false, 5, false, false}, {false, false, 9, false, false},   // toward the destination: not settled
        {false, false, 5, true, true},  {false, false, 4, true, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(burst_phase_over(r.time_up, r.settle_on_rise, r.steady, 5, r.settled), r.over)
            << r.time_up << r.settle_on_rise << r.steady << r.settled;
}

TEST(burst_phase, the_keepers_settled_test_asks_its_regulator)
{
    var_test::driver_settings d;
    global_settings& gs = d.start();
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    gs.passthru = 0;
    gs.tx_shape = false;
    c.block.ts_state = 2;
    EXPECT_TRUE(stat_keeper_settled(k));   // no send shaping: nothing to settle
    gs.tx_shape = true;
    EXPECT_FALSE(stat_keeper_settled(k));   // shaping, and the speed has not bounced yet
    EXPECT_EQ(c.set("fixed 1"), "fixed = 1\n");
    EXPECT_TRUE(stat_keeper_settled(k));   // a fixed speed is settled
}
