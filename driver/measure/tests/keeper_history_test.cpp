// keeper_history_test.cpp: the keeper's slot ring: packets and samples in
// the slot of their time, the move of the window with the ping rows it
// leaves, the reset after a long silence, refused samples, the round-trip
// history columns and the per-slot limits.
#include <gtest/gtest.h>

#include "driver/common/ts_info.h"
#include "driver/control/driver_clock.h"
#include "driver/measure/line_commands.h"
#include "driver/measure/tests/keeper_fixture.h"

using keeper_test::test_chain;

namespace {

constexpr uint32_t slot_us = 1u << 20;

// A received TCP packet of ip_len bytes at time t (µs).
ts_info received_at(uint32_t t, uint16_t ip_len, uint32_t line)
{
    ts_info info;
    info.time_us = t;
    info.flags = tsf_received | tsf_ordinary;
    info.entry.parse.ip_length = ip_len;
    info.entry.parse.kind = cl::packet_info::kind_ipv4 | cl::packet_info::kind_tcp;
    info.wire_total = ip_len;
    info.line_word = ping_kind_none | (line << 4);
    return info;
}

}  // namespace

TEST(keeper_history, round_trip_ms_as_shown)
{
    struct row {
        uint32_t count, us, ms;
    };
    const row rows[] = {{0, 5000, 0}, {1, 1499, 1}, {1, 1500, 2}, {1, 12345, 12}, {1, 99998499, 99998},
                        {1, 99998500, 99999}, {1, 0xFFFFFFF0, 99999}};
    for (const row& r : rows)
        EXPECT_EQ(rtt_ms(r.count, r.us), r.ms) << r.us;
}

TEST(keeper_history, packets_land_in_the_slot_of_their_time)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    const uint32_t start = k.history.window_start;
    k.account_packet(received_at(start + 5 * slot_us + 10, 1500, 1536));
    k.account_packet(received_at(start + 5 * slot_us + 5, 40, 96));
    const slot_record& s = k.history.ring(5);
    EXPECT_EQ(s.line_rx, 1632u);
    EXPECT_EQ(s.ip_rx, 1540u);
    EXPECT_EQ(s.line_rx_tcp, 1632u);
    EXPECT_EQ(s.first_rx_offset, 5u);
    EXPECT_EQ(s.first_rx_size, 96u);
    EXPECT_EQ(k.volrx, 1540u);
    EXPECT_EQ(k.maxiplen, 1500u);
    EXPECT_EQ(k.rx_v4, 1540u);
}

TEST(keeper_history, a_connecting_port_ticks_at_its_first_packet)
{
    // The start resets the slots but leaves the window where it was, so the
    // first packet after it brings the history up to its time and the slot
    // tick (pinger, rates, regulator) runs at once, not a whole window later.
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    clock_update(global_driver_clock);
    const uint32_t now = uint32_t(global_driver_clock.microseconds.load());
    k.history.window_start = now - 100 * slot_us;   // the window of an earlier connection
    k.start();
    EXPECT_EQ(k.history.window_start, now - 100 * slot_us);
    k.account_packet(received_at(now, 40, 96));
    EXPECT_EQ(k.history.slot_count, 100u - 31u);
    EXPECT_EQ(k.history.newest().line_rx, 96u);
}

TEST(keeper_history, nothing_is_counted_without_a_section)
{
    test_chain c;
    stat_keeper& k = *c.keeper;
    k.account_packet(received_at(k.history.window_start + 10, 1500, 1536));
    EXPECT_EQ(k.volrx, 0u);
    EXPECT_FALSE(k.add_rtt_sample({k.history.window_start, 100, 100}, true, true, false, nullptr, nullptr,
                                  k.history.window_start + 1000));
}

TEST(keeper_history, slots_leaving_the_window_become_ping_rows)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    const uint32_t start = k.history.window_start;
    // A strong sample of 1500 µs in the oldest slot, a weak one of 12.3 ms.
    ASSERT_TRUE(k.add_rtt_sample({start + 100, 500, 460}, true, true, false, nullptr, nullptr, start + 1600));
    ASSERT_TRUE(k.add_rtt_sample({start + 100, 500, 460}, true, false, false, nullptr, nullptr, start + 12400));
    EXPECT_EQ(k.voltxacked, 920u);
    EXPECT_EQ(k.maxdelay, 12300u);
    // A packet two slots past the window moves it on by two.
    k.account_packet(received_at(start + 33 * slot_us, 40, 96));
    ASSERT_EQ(k.history.ping_rows.size(), 2u);
    EXPECT_EQ(k.history.ping_rows[0], (ping_row{",2", ",12", ",0", ",0"}));
    EXPECT_EQ(k.history.ping_rows[1], (ping_row{",0", ",0", ",0", ",0"}));
    EXPECT_EQ(k.history.window_start, start + 2 * slot_us);
    EXPECT_EQ(k.history.newest().line_rx, 96u);
    EXPECT_EQ(k.history.unacked_carry, 0u);   // 1000 sent, 1000 acknowledged
}

TEST(keeper_history, a_long_silence_resets_the_history)
{
    struct row {
        uint32_t slots_late;
        size_t rows;
    };
    const row rows[] = {{31 + 40, 40}, {31 + 254, 254}, {31 + 255, 0}, {31 + 1000, 0}};
    for (const row& r : rows) {
        test_chain c;
        c.name(u"L");
        stat_keeper& k = *c.keeper;
        const uint32_t start = k.history.window_start;
        k.history.ping_rows.push_back({",7", ",7", ",7", ",7"});
        k.account_packet(received_at(start + 10, 40, 96));
        k.account_packet(received_at(start + r.slots_late * slot_us + 3, 40, 96));
        EXPECT_EQ(k.history.ping_rows.size(), r.rows) << r.slots_late;
        for (const ping_row& p : k.history.ping_rows)
            EXPECT_EQ(p, (ping_row{",0", ",0", ",0", ",0"}));
        EXPECT_EQ(k.history.newest().line_rx, 96u) << r.slots_late;
        EXPECT_EQ(k.history.ring(0).line_rx, 0u) << r.slots_late;
    }
}

TEST(keeper_history, inconsistent_samples_are_refused)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    const uint32_t start = k.history.window_start + 3 * slot_us;
    EXPECT_FALSE(k.add_rtt_sample({start + 10, 100, 100}, true, true, false, nullptr, nullptr, start + 5));
    EXPECT_FALSE(k.add_rtt_sample({start, 100, 100}, true, true, false, nullptr, nullptr, start + (1u << 25) + 1));
    EXPECT_FALSE(k.add_rtt_sample({start, 0, 100}, true, true, false, nullptr, nullptr, start + 5));
    EXPECT_EQ(k.maxdelay, 0u);
}

TEST(keeper_history, an_answer_to_a_send_that_left_the_window_updates_only_the_smoothed_value)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    const uint32_t start = k.history.window_start;
    uint32_t smoothed = 0;
    bool valid = false;
    const uint32_t sent = start + 100, reply = start + 32 * slot_us + 50;   // the send slot moves out
    ASSERT_TRUE(k.add_rtt_sample({sent, 300, 300}, true, false, true, &smoothed, &valid, reply));
    EXPECT_TRUE(valid);
    EXPECT_EQ(smoothed, reply - sent);
    for (uint32_t i = 0; i < slot_ring; ++i)
        EXPECT_EQ(k.history.ring(i).sampled_ack, 0u) << i;
    ASSERT_TRUE(k.add_rtt_sample({reply, 300, 300}, true, false, true, &smoothed, &valid, reply + 1000));
    EXPECT_EQ(smoothed, (1000 + 9 * (reply - sent)) / 10);
}

TEST(keeper_history, ping_hist_shows_287_values)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    k.history.newest().strong_count = 1;
    k.history.newest().min_rtt_strong = 1499;
    k.history.second_newest().strong_count = 1;
    k.history.second_newest().min_rtt_strong = 1500;
    std::string expected = "[1,2";
    for (int i = 2; i < 287; ++i)
        expected += ",0";
    EXPECT_EQ(c.command("ping_hist -json"), expected + "]\n");
    EXPECT_EQ(c.command("ping_hist"), expected.substr(1) + "\n");
    EXPECT_EQ(k.ping_request, 2u);
    const std::string loads = rtt_history_column(k, 2);
    EXPECT_EQ(loads.substr(0, 10), "0.00,0.00,");   // maxtxraw 0: every load 0.00
    k.maxtxraw = 1000;
    k.history.newest().ip_tx = 500;
    EXPECT_EQ(rtt_history_column(k, 2).substr(0, 6), "50.00,");
}

TEST(keeper_history, data_hist_writes_the_four_columns_and_the_minimum_delay)
{
    test_chain c;
    c.name(u"L");
    const std::string json = c.command("data_hist");
    EXPECT_EQ(json.rfind("{\"ping\":[0,0,", 0), 0u);
    EXPECT_NE(json.find("],\n\"weak_rtt\":[0,"), std::string::npos);
    EXPECT_NE(json.find("],\n\"tx_cps\":[0.00,"), std::string::npos);
    EXPECT_NE(json.find("],\n\"rx_cps\":[0.00,"), std::string::npos);
    // mindelay unknown (all ones): + 500 wraps in 32 bits to 499, shown as 0.
    EXPECT_EQ(json.substr(json.size() - 14), "\"min_delay\":0}");
}

TEST(keeper_history, the_slot_tick_lifts_a_zero_receive_limit_and_sets_the_queue_limit)
{
    test_chain c;
    c.name(u"L");
    stat_keeper& k = *c.keeper;
    k.rx_limit = 0;
    k.slot_tick(1);
    EXPECT_EQ(k.rx_limit, no_limit);
    EXPECT_EQ(k.queue_limit, 12500000u);
}
