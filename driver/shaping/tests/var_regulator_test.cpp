// var_regulator_test.cpp: the send-speed regulator's step over slots of
// given delay and load: the bounces of a new link and the close after
// them, the open steps' growth, the delay split, the start of receive
// regulation, the settled test and the status lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/shaping/var_regulator.h"

namespace {

struct fake_port final : regulator_port {
    uint32_t shaping_state() override { return state; }
    bool tx_shaping_active() override { return tx_active; }
    bool rx_shaping_active() override { return rx_active; }
    bool coop_mode() override { return false; }
    void rx_windows_reset() override { ++resets; }
    void rx_windows_release() override { ++releases; }
    bool freeze_limwin() override { return false; }
    int32_t delta_limit(int64_t change, uint32_t, bool& limited) override
    {
        limited = false;
        return int32_t(change);
    }
    void commit_rtts(bool) override {}
    void hand_rate(uint32_t speed, int32_t debit) override { rates.push_back({speed, debit}); }

    uint32_t state = 2;
    bool tx_active = true, rx_active = true;
    int resets = 0, releases = 0;
    std::vector<std::pair<uint32_t, int32_t>> rates;
};

// A line of 1 MB/s both ways, 10 ms minimum delay, sending at full rate
// with the given excess delay (µs) and receiving nothing.
regulator_line busy_send_line(uint32_t excess)
{
    regulator_line l;
    l.maxtxraw = l.maxtxacked = l.maxrx = 1'000'000;
    l.curr_max_tx = l.curr_max_rx = 1'000'000;
    l.mindelay = 10'000;
    l.first_slot = 1;
    l.own.min_rtt_strong = 10'000 + excess;
    l.own.strong_count = 1;
    l.own.line_tx = 1 << 20;   // 1 MB/s for one slot
    l.lan = l.own;
    return l;
}

class regulator : public ::testing::Test {
protected:
    regulator() { the_regulator_vars() = regulator_vars{}; }
    fake_port port;
};

TEST_F(regulator, a_new_link_bounces_five_slots_then_closes_by_at_most_the_capped_excess)
{
    var_regulator r(&port, false, regulator_line{});
    r.txspeed = 800'000;
    regulator_line line = busy_send_line(1'000'000);   // far beyond the cap of 0x40000 µs
    for (int i = 0; i < 5; ++i) {
        r.regulator_step(line);
        EXPECT_STREQ(r.state, "bounce") << i;
        EXPECT_EQ(r.txspeed, 800'000u) << i;
    }
    EXPECT_EQ(r.tx_bounce_cnt, 5u);
    r.regulator_step(line);
    EXPECT_STREQ(r.state, "close");
    EXPECT_LT(r.txspeed, 800'000u);
    EXPECT_GE(r.txspeed, uint32_t(0.896 * 800'000));
    EXPECT_EQ(r.send_debit, 0x40000);
    ASSERT_FALSE(port.rates.empty());
    EXPECT_EQ(port.rates.back().first, r.txspeed);   // the scheduler gets the new speed
    // A close of more than 150 000 µs adjusted excess settles first.
    const uint32_t closed = r.txspeed;
    r.regulator_step(line);
    EXPECT_STREQ(r.state, "settle");
    EXPECT_EQ(r.txspeed, closed);
}

TEST_F(regulator, an_adjusted_excess_of_100000_closes_to_about_0_955)
{
    var_regulator r(&port, false, regulator_line{});
    r.txspeed = 800'000;
    r.tx_bounce_cnt = 5;
    regulator_line line = busy_send_line(100'000 + 10'000);   // the lower target is tx_delay, 10 ms
    r.regulator_step(line);
    EXPECT_STREQ(r.state, "close");
    EXPECT_NEAR(double(r.txspeed) / 800'000, 0.955, 0.001);
}

TEST_F(regulator, open_steps_grow_by_the_factor_up_to_its_maximum)
{
    var_regulator r(&port, false, regulator_line{});
    r.tx_bounce_cnt = 5;
    r.txspeed = 500'000;
    regulator_line line = busy_send_line(2000);   // below the target: open, not fast
    const uint32_t expected[] = {510'000, 521'000, 533'100, 546'410, 561'051, 577'156, 594'871, 614'357, 635'791};
    for (uint32_t e : expected) {
        r.regulator_step(line);
        EXPECT_STREQ(r.state, "open") << e;
        EXPECT_EQ(r.txspeed, e);
    }
    // Never above 1.05 × maxtxraw.
    for (int i = 0; i < 40; ++i)
        r.regulator_step(line);
    EXPECT_EQ(r.txspeed, 1'050'000u);
}

TEST_F(regulator, the_delay_splits_by_utilisation)
{
    struct row {
        uint32_t line_tx, line_rx, dist_exp;
        uint32_t tx_part;   // of 100 000 µs
    };
    // The debit of a close is the send part's excess over its 10 ms target.
    const row rows[] = {
        {1 << 20, 1 << 20, 16, 50'000},   // equal utilisations: halves
        {1 << 20, 0, 16, 100'000},             // idle receive side: all to sending
        {1 << 19, 1 << 18, 1, 66'666},    // dist_exp 1: proportional
    };
    for (const row& rw : rows) {
        the_regulator_vars().dist_exp = rw.dist_exp;
        var_regulator r(&port, false, regulator_line{});
        r.txspeed = 800'000;
        r.tx_bounce_cnt = 5;
        regulator_line line = busy_send_line(100'000);
        line.own.line_tx = line.lan.line_tx = rw.line_tx;
        line.own.line_rx = line.lan.line_rx = rw.line_rx;
        r.regulator_step(line);
        const uint32_t tx_part = uint32_t(r.send_debit) + r.tx_delay;
        EXPECT_NEAR(double(tx_part), double(rw.tx_part), 2.0) << rw.line_rx << " " << rw.dist_exp;
    }
}

TEST_F(regulator, receive_regulation_starts_only_while_tcp_carries_more_than_two_thirds)
{
    struct row {
        uint32_t tcp_share_percent;
        bool starts;
    };
    const row rows[] = {{50, false}, {66, false}, {67, true}};
    for (const row& rw : rows) {
        port.tx_active = false;
        port.resets = 0;
        var_regulator r(&port, false, regulator_line{});
        regulator_line line;
        line.maxtxraw = line.maxtxacked = line.maxrx = 1'000'000;
        line.mindelay = 10'000;
        line.first_slot = 1;
        line.own.min_rtt_strong = 10'000 + 300'000;   // well above the receive targets
        line.own.strong_count = 1;
        line.own.line_rx = 300'000;
        line.own.line_rx_tcp = 300'000 * rw.tcp_share_percent / 100;
        line.lan = line.own;
        r.regulator_step(line);
        EXPECT_EQ(r.rx_regulating, rw.starts) << rw.tcp_share_percent;
        EXPECT_EQ(port.resets, rw.starts ? 1 : 0) << rw.tcp_share_percent;
        if (rw.starts) {
            EXPECT_LT(r.rx_change, 0);   // the delay is above the targets: the windows close
        }
    }
    port.tx_active = true;
}

TEST_F(regulator, receive_regulation_ends_when_shaping_stops)
{
    port.tx_active = false;
    var_regulator r(&port, false, regulator_line{});
    regulator_line line;
    r.start_rx_regulation(line);
    EXPECT_EQ(line.rwin_epoch, 1u);
    port.state = 1;
    r.regulator_step(line);
    EXPECT_FALSE(r.rx_regulating);
    EXPECT_EQ(port.releases, 1);
    port.tx_active = true;
}

TEST_F(regulator, settled_and_calibrated_follow_the_bounces)
{
    var_regulator r(&port, false, regulator_line{});
    regulator_line line;
    line.maxtxacked = line.maxtxraw = 1'000'000;
    r.txspeed = 900'000;
    EXPECT_FALSE(r.is_settled(line));
    EXPECT_EQ(r.calibrated(line), 0u);
    r.tx_bounce_cnt = 3;
    EXPECT_EQ(r.calibrated(line), 30u);
    r.tx_bounce_cnt = 5;
    EXPECT_TRUE(r.is_settled(line));
    EXPECT_EQ(r.calibrated(line), 100u);
    r.txspeed = 1'600'000;   // 1.6 × the acked maximum
    EXPECT_FALSE(r.is_settled(line));
    EXPECT_EQ(r.calibrated(line), 94u);
    r.fixed = true;
    EXPECT_TRUE(r.is_settled(line));
    EXPECT_EQ(r.calibrated(line), 100u);
}

TEST_F(regulator, automatic_delays_follow_the_receive_rate_once_settled)
{
    var_regulator r(&port, false, regulator_line{});
    regulator_line line;
    line.maxrx = 100'000;
    r.auto_delays(line);   // not settled: nothing changes
    EXPECT_EQ(r.rx_width, 5000u);
    r.tx_bounce_cnt = 5;
    r.txspeed = 50'000;
    line.maxtxacked = line.maxtxraw = 100'000;
    r.auto_delays(line);
    EXPECT_EQ(r.rx_delay, 20'000u);
    EXPECT_EQ(r.rx_width, 31'000u);   // 3e9 / 100 000 + 1000
    EXPECT_EQ(r.tx_delay, 10'000u);
    EXPECT_EQ(r.tx_width, 1000u);
}

TEST_F(regulator, status_lines)
{
    var_regulator r(&port, false, regulator_line{});
    r.fixed = true;
    regulator_line line;
    std::string out;
    cl::string_trace t(&out);
    cl::tracer list;
    cl::tracer_add(&list, &t);
    r.print(&list, line);
    cl::tracer_remove(&list, &t);
    EXPECT_EQ(out, "txspeed=134.2M  fixed=1  tx_bounce_cnt=0  calibrated=100\n"
                   "tx delay=10000-15000  rx delay=20000-25000  delay_auto=1\n");
    std::string pairs;
    r.print_pairs(pairs, line);
    EXPECT_EQ(pairs, "txspeed:134217727,fixed:1,tx_bounce_cnt:0,calibrated:100,tx_delay:10000,tx_width:5000,"
                     "rx_delay:20000,rx_width:5000,delay_auto:1,");
}

}  // namespace
