// keeper_regulator_test.cpp: a port keeper's regulator in its slot tick:
// the send speed set by hand and the regulator's own steps reach the
// scheduler's rate, the receive change reaches the window limiter's share
// step, the per-link values live in the section after the port's with
// "-2", and the status text and document carry the regulator's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/common/ts_info.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "driver/control/tests/clock_follow.h"
#include "driver/control/tests/var_fixture.h"
#include "driver/measure/line_status.h"
#include "driver/measure/stat_keeper.h"
#include "driver/measure/tests/keeper_fixture.h"
#include "driver/measure/tests/pinger_fixture.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/shaping/var_regulator.h"

void stat_keeper_save(stat_keeper* keeper, bool trace);

namespace {

// A shaping port: keeper, scheduler and window limiter on one chain, send
// and receive shaping on, its data.ini section "Line-A".
class keeper_regulator : public ::testing::Test {
protected:
    keeper_regulator()
    {
        the_regulator_vars() = regulator_vars{};
        the_wlimit_vars() = wlimit_vars{};
        global_settings& g = settings.start();
        g.tx_shape = g.rx_shape = true;
        g.max_queue_time = 1000;
        chain.block.ts_state = 2;
        chain.schedule = &scheduler;
        chain.wlimit = &limiter;
        chain.regular_set = &scheduler.reg_set;
        chain.data_text("");
        chain.name(u"Line-A");
    }
    ~keeper_regulator() override
    {
        chain.schedule = nullptr;
        chain.wlimit = nullptr;
        chain.regular_set = nullptr;
    }
    stat_keeper& keeper() { return *chain.keeper; }
    // The newest slot as the line delivered it: sent and received line
    // bytes and one strong round trip (µs, none when 0).
    void slot(uint32_t tx, uint32_t rx, uint32_t rtt)
    {
        slot_record& s = keeper().history.newest();
        s.line_tx = tx;
        s.line_rx = s.line_rx_tcp = rx;
        s.min_rtt_strong = rtt ? rtt : 0xFFFFFFFF;
        s.strong_count = rtt ? 1 : 0;
    }
    // A line of 1 MB/s both ways with 10 ms of smallest delay.
    void learnt_line()
    {
        stat_keeper& k = keeper();
        k.maxtxraw = k.maxtxacked = k.maxrx = k.curr_max_tx = k.curr_max_rx = 1'000'000;
        k.mindelay = 10'000;
    }

    var_test::driver_settings settings;
    keeper_test::test_chain chain;
    ts_schedule scheduler{&chain};
    ts_wlimit limiter{&chain, nullptr};
};

TEST_F(keeper_regulator, a_send_speed_set_by_hand_becomes_the_schedulers_rate_at_the_next_slot)
{
    EXPECT_EQ(chain.set("txspeed 10000"), "txspeed = 10000\n");
    EXPECT_EQ(chain.set("fixed 1"), "fixed = 1\n");
    keeper().slot_tick(1);
    EXPECT_EQ(scheduler.port_rate, 10'000u);
    EXPECT_EQ(keeper().queue_limit, 10'000u);   // one second of max_queue_time at the send speed
    // Out of range: 300 bytes/s at the least.
    EXPECT_EQ(chain.set("txspeed 200"), "bad value.\n");
    EXPECT_EQ(chain.set("txspeed"), "txspeed = 10000\n");
    // Without send shaping the scheduler runs unlimited and the queues are
    // sized for 100 Mbit/s.
    the_global_settings()->tx_shape = false;
    keeper().slot_tick(1);
    EXPECT_EQ(scheduler.port_rate, 0x7FFFFFFFu);
    EXPECT_EQ(keeper().queue_limit, 12'500'000u);
}

TEST_F(keeper_regulator, a_connecting_port_hands_a_send_speed_set_by_hand_to_the_scheduler_within_its_first_slot)
{
    clock_test::follow_the_fake_clock(settings.clock);
    stat_keeper& k = keeper();
    // A packet of 1000 line bytes leaving the port now.
    const auto send_now = [&k] {
        clock_update(global_driver_clock);
        ts_info info;
        info.wire_total = 1000;
        info.line_word = ping_kind_none | (1000u << 4);
        k.account_egress(info);
    };
    const auto ms_later = [this](int64_t ms) {
        settings.clock.advance_ms(ms);
        clock_update(global_driver_clock);
    };
    // The port connects (a fresh keeper), disconnects and connects again
    // 5 s later, then once more within the same slot as its last tick.
    struct connect {
        const char* when;
        int64_t after_ms;
        uint32_t speed;
    };
    const connect connects[] = {{"first", 0, 100'000}, {"5 s later", 5000, 60'000}, {"in the same slot", 20, 80'000}};
    for (const connect& c : connects) {
        ms_later(c.after_ms);
        EXPECT_EQ(chain.set("txspeed " + std::to_string(c.speed)), "txspeed = " + std::to_string(c.speed) + "\n");
        chain.set("fixed 1");
        k.start();
        ms_later(10);
        send_now();
        if (scheduler.port_rate != c.speed) {
            // Only a connect within the slot of the last tick waits, and
            // not past the end of that slot.
            EXPECT_STREQ(c.when, "in the same slot");
            ms_later(1049);
            send_now();
        }
        EXPECT_EQ(scheduler.port_rate, c.speed) << c.when;
        k.stop();
    }
}

TEST_F(keeper_regulator, each_slots_rate_evaluation_sets_the_automatic_delay_targets_once_the_send_speed_settled)
{
    learnt_line();
    EXPECT_EQ(chain.set("tx_width"), "tx_width = 5000\n");
    // A new link has not bounced yet: its send speed is not settled.
    keeper().slot_tick(1);
    EXPECT_EQ(chain.set("tx_width"), "tx_width = 5000\n");
    EXPECT_EQ(chain.set("rx_width"), "rx_width = 5000\n");
    chain.set("tx_bounce_cnt 5");
    chain.set("txspeed 900000");
    keeper().slot_tick(1);
    EXPECT_EQ(chain.set("tx_width"), "tx_width = 1000\n");
    EXPECT_EQ(chain.set("tx_delay"), "tx_delay = 10000\n");
    // 3 000 000 000 / 1 MB/s, plus 1000.
    EXPECT_EQ(chain.set("rx_width"), "rx_width = 4000\n");
    EXPECT_EQ(chain.set("rx_delay"), "rx_delay = 20000\n");
    // Targets set by hand stay.
    chain.set("tx_width 7000");
    keeper().slot_tick(1);
    EXPECT_EQ(chain.set("tx_width"), "tx_width = 7000\n");
    EXPECT_EQ(chain.set("delay_auto"), "delay_auto = 0\n");
}

TEST_F(keeper_regulator, each_step_traces_one_line_under_a_header_every_nine_lines_while_perf_is_on)
{
    learnt_line();
    chain.set("txspeed 800000");
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer perf;
    cl::tracer_add(&perf, &sink);
    keeper().slot_tick(1);   // perf off: nothing
    EXPECT_EQ(text, "");
    keeper().perf_sink = &perf;
    slot(1 << 20, 0, 10'000 + 300'000);
    keeper().slot_tick(1);
    const std::string header =
        "\ns  w swd  txsp  rxsp srt wrt  tr  rr rlo rup rdi txspd mxrtx mxatx  mxrx cmxtx cmxrx tcp mnr var a wchg "
        "wavg lavg wlaw con qsp wst upm uav ude umx\n";
    // One strong sample, 300 ms above the smallest delay, all of it on the
    // send side; the receive targets are capped at 999 ms; nothing limited.
    EXPECT_EQ(text, header + "1  0  50    1M     0 300   0 300   0 999 999   -  800K    1M    1M    1M    1M    1M   0"
                             "  10  20      -    -    -    -   0   0   -   0   0   0   0 (bounce)\n");
    text.clear();
    for (int i = 0; i < 9; ++i)
        keeper().slot_tick(1);
    // Eight more lines, then the tenth under a new header.
    const size_t at = text.find(header);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.begin() + at, '\n'), 8);
    EXPECT_EQ(std::count(text.begin() + at + header.size(), text.end(), '\n'), 1);

    // A download regulated: the receive targets, step and change, and the
    // slot's windows in KiB.
    chain.set("fixed 1");
    slot(0, 1 << 20, 10'000 + 200'000);
    keeper().slot_tick(1);
    text.clear();
    keeper().window_measure_sum = 3 * 65536;
    keeper().window_measure_count = 3;
    keeper().limited_window_sum = 40960;
    keeper().limited_window_count = 4;
    keeper().limited_window_max_count = 2;
    keeper().limited_cons = 2;
    keeper().queued_bytes = 5000;
    keeper().slot_tick(1);
    // The send speed is fixed, so the automatic delay targets apply: the
    // receive band's top is 20 + 20 + 4 ms (3 000 000 000 / 1 MB/s + 1000 µs).
    EXPECT_EQ(text, "1  0  50     0    1M 200   0   0 200  20  44 -99  716K    1M    1M    1M    1M    1M 100  10  20  "
                    " -156000   64   10   20   2   5   -   0   0   0   0 (fixed)\n");
    keeper().perf_sink = nullptr;
    cl::tracer_remove(&perf, &sink);
}

TEST_F(keeper_regulator, a_new_link_with_constant_excess_delay_bounces_five_slots_then_closes)
{
    learnt_line();
    chain.set("txspeed 800000");
    for (int i = 0; i < 5; ++i) {
        slot(1 << 20, 0, 10'000 + 300'000);
        keeper().slot_tick(1);
        EXPECT_EQ(scheduler.port_rate, 800'000u) << i;
    }
    EXPECT_EQ(chain.set("tx_bounce_cnt"), "tx_bounce_cnt = 5\n");
    slot(1 << 20, 0, 10'000 + 300'000);
    keeper().slot_tick(1);
    EXPECT_LT(scheduler.port_rate, 800'000u);
    EXPECT_GE(scheduler.port_rate, uint32_t(0.896 * 800'000));
    EXPECT_EQ(keeper().txspeed, scheduler.port_rate);
    EXPECT_GT(keeper().ping_request, 0u);   // a busy line asks for pings
}

TEST_F(keeper_regulator, delay_on_an_idle_line_neither_bounces_nor_closes_the_send_speed)
{
    // A new link that knows its download rate but of its upload only the
    // pings: an idle slot's delay all falls to the send side, whose pings
    // alone fill the acknowledged rate (no load allowance in the band).
    stat_keeper& k = keeper();
    k.maxrx = k.curr_max_rx = 1'000'000;
    k.maxtxraw = k.maxtxacked = k.curr_max_tx = 208;
    k.mindelay = 1000;
    k.history.first_slot = 5;   // no 32-slot step (it moves mindelay toward idle round trips)
    chain.set("txspeed 500000");
    chain.set("tx_bounce_cnt 5");
    for (int i = 0; i < 8; ++i) {
        slot(220, 106, 1000 + 100'000);   // pings, 100 ms late
        k.slot_tick(1);
        EXPECT_EQ(scheduler.port_rate, 500'000u) << i;
    }
    // The same delay while the port sends closes at once.
    slot(1 << 20, 106, 1000 + 100'000);
    k.slot_tick(1);
    EXPECT_LT(scheduler.port_rate, 500'000u);
    // A link that still bounces counts only busy slots.
    chain.set("txspeed 500000");
    chain.set("tx_bounce_cnt 0");
    slot(220, 106, 1000 + 100'000);
    k.slot_tick(1);
    EXPECT_EQ(chain.set("tx_bounce_cnt"), "tx_bounce_cnt = 0\n");
    slot(1 << 20, 106, 1000 + 100'000);
    k.slot_tick(1);
    EXPECT_EQ(chain.set("tx_bounce_cnt"), "tx_bounce_cnt = 1\n");
}

TEST_F(keeper_regulator, reception_regulation_starts_steers_the_window_limiter_and_ends_after_quiet_slots)
{
    learnt_line();
    chain.set("fixed 1");
    slot(0, 1 << 20, 10'000 + 200'000);   // a TCP download with 200 ms of queue
    keeper().slot_tick(1);
    EXPECT_TRUE(keeper().rx_regulating);
    EXPECT_LT(limiter.rx_change, 0);   // the windows close
    EXPECT_EQ(limiter.held_limit, 300'000u);   // max_expand_rwin_time of the receive rate
    EXPECT_EQ(keeper().rwin_epoch, 1u);
    for (int i = 0; i < 20; ++i) {
        slot(0, 0, 0);
        keeper().slot_tick(1);
    }
    EXPECT_FALSE(keeper().rx_regulating);
}

TEST_F(keeper_regulator, the_average_limited_window_follows_the_slots_windows_while_reception_is_regulated)
{
    learnt_line();
    chain.set("fixed 1");
    stat_keeper& k = keeper();
    // The windows the limiter saw in the slot: sum, count and connections.
    auto windows = [&k](uint64_t sum, uint32_t count) {
        k.window_measure_count = 1;
        k.limited_window_sum = sum;
        k.limited_window_count = count;
        k.limited_cons = 2;
    };
    struct row {
        uint64_t sum;
        uint32_t count;
        uint32_t average;
    } rows[] = {
        {100'000, 2, 0},                                // not regulating yet: nothing averaged
        {100'000, 2, 50'000},                           // the first value as it is
        {20'000, 1, (20'000 + 3 * 50'000) / 4},         // then 1:3 with the average
        {1'000'000, 1, (666'666 + 3 * 42'500) / 4},     // at most twice a third of maxrx
    };
    for (const row& r : rows) {
        slot(0, 1 << 20, 10'000 + 200'000);   // a TCP download with 200 ms of queue
        windows(r.sum, r.count);
        k.slot_tick(1);
        EXPECT_EQ(k.avg_limited_window, r.average) << r.sum;
        EXPECT_EQ(k.win_valid, r.average != 0) << r.sum;
    }
    EXPECT_TRUE(k.rx_regulating);
}

TEST_F(keeper_regulator, the_per_link_values_live_in_the_second_section_and_load_back)
{
    chain.set("min_speed 9000");
    chain.set("tx_delay 15000");   // by hand: the automatic targets stop
    chain.set("tx_bounce_cnt 5");
    chain.set("txspeed 50000");
    chain.set("fixed 1");
    EXPECT_EQ(chain.set("delay_auto"), "delay_auto = 0\n");
    stat_keeper_save(&keeper(), false);
    const std::string file = chain.data_file_text();
    const size_t at = file.find("[Line-A-2]\n");
    ASSERT_NE(at, std::string::npos) << ::testing::PrintToString(file);
    const std::string section = file.substr(at);
    EXPECT_EQ(section.rfind("[Line-A-2]\nmin_speed=9000\ntx_bounce_cnt=5\ntx_width=5000\ntx_delay=15000\n"
                            "rx_width=5000\nrx_delay=20000\ndelay_auto=0\nTxSpeed=50000\nFixed=1\nSaveTime=",
                            0),
              0u)
        << section;

    keeper_test::test_chain again;
    again.data_text(file);
    again.name(u"Line-A");
    EXPECT_EQ(again.set("txspeed"), "txspeed = 50000\n");
    EXPECT_EQ(again.set("fixed"), "fixed = 1\n");
    EXPECT_EQ(again.set("tx_delay"), "tx_delay = 15000\n");
    EXPECT_EQ(again.set("delay_auto"), "delay_auto = 0\n");

    keeper_test::test_chain low;
    low.data_text("[Line-B]\nreg_id=3\n[Line-B-2]\nmin_speed=100\n");
    low.name(u"Line-B");
    EXPECT_EQ(low.set("min_speed"), "min_speed = 500\n");
    EXPECT_EQ(low.set("txspeed"), "txspeed = 134217727\n");   // a missing key: unlimited
}

TEST_F(keeper_regulator, a_switch_of_kind_keeps_the_values_and_the_variables)
{
    chain.set("txspeed 70000");
    chain.set("reg_id 2");
    EXPECT_EQ(keeper().reg_id, 2u);
    EXPECT_EQ(chain.set("txspeed"), "txspeed = 70000\n");   // saved before, loaded after the switch
    EXPECT_EQ(chain.set("tx_bounce_cnt"), "tx_bounce_cnt = 0\n");
}

TEST_F(keeper_regulator, the_status_text_and_document_carry_the_regulators_lines)
{
    learnt_line();
    chain.set("txspeed 50000");
    chain.set("fixed 1");
    const std::string text = stat_keeper_status_text(keeper());
    EXPECT_EQ(text.rfind("shaping is active; tx speed is fixed\n", 0), 0u) << text;
    EXPECT_NE(text.find("txspeed=50K  fixed=1  tx_bounce_cnt=0  calibrated=100\n"
                        "tx delay=10000-35000  rx delay=20000-45000  delay_auto=1\n"),
              std::string::npos)
        << text;
    const std::string readable = keeper().connection_status_json(0, false, false);
    EXPECT_NE(readable.find("Current Send Speed=50 Kbytes/s (fixed)"), std::string::npos) << readable;
    EXPECT_NE(readable.find("Send Delay=10-35 ms"), std::string::npos) << readable;
    EXPECT_NE(readable.find("Calibration Done=100% (Perfect)"), std::string::npos) << readable;
    EXPECT_NE(readable.find("Traffic Shaping Status=shaping is active; tx speed is fixed"), std::string::npos) << readable;
    const std::string raw = keeper().connection_status_json(0, true, true);
    EXPECT_NE(raw.find("\"Send Delay Maximum\":35"), std::string::npos) << ::testing::PrintToString(raw);
}

// The round trips the pingers measured in a slot count for the line's
// variance only when the slot was idle: the regulator's step keeps them
// then and drops them after a busy slot.
TEST(keeper_rtt_commit, the_pingers_round_trips_count_only_from_idle_slots)
{
    var_test::driver_settings settings;
    settings.start();
    pinger_test::pinger_chain chain;
    chain.data_text("");
    chain.name(u"Line-A");
    stat_keeper& k = *chain.keeper;
    ping_samples& s = chain.at(0, 0).samples;
    s.add_pending(21'000);
    s.add_pending(22'000);
    k.slot_tick(1);   // nothing sent or received in the slot
    ASSERT_EQ(s.samples.size(), 2u);
    EXPECT_EQ(s.samples[1].second, 22'000u);
    EXPECT_EQ(s.pending_count, 0u);
    s.add_pending(90'000);
    k.history.newest().line_tx = 1 << 20;   // a busy slot
    k.slot_tick(1);
    EXPECT_EQ(s.samples.size(), 2u);
    EXPECT_EQ(s.pending_count, 0u);
}

}  // namespace
