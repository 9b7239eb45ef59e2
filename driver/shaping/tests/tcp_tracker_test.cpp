// tcp_tracker_test.cpp: the TCP connection table through the analysis
// layer: the connection limits, the life of a connection from SYN to its
// removal, SYN rules and options, duplicate ACKs, RST verification, hostile
// SACK blocks and ACKs, the reorder queue's bounds and the class references
// of deleted classes.
#include <gtest/gtest.h>

#include "driver/classify/rules/analysis_access.h"
#include "driver/common/record_arena.h"
#include "driver/analyze/measure_calls.h"
#include "driver/shaping/ts_egress.h"
#include "driver/shaping/tests/tcp_fixture.h"

// Makes every chunk a record arena asks for fail: a table whose arena has
// none yet has no room for a record.
struct failing_chunks final : record_arena_faults {
    bool fail(size_t) override { return true; }
};

namespace tcp_test {
namespace {

using tracker = tcp_fixture;

TEST_F(tracker, the_fifth_syn_beyond_max_cons_is_ignored_with_one_message)
{
    the_tcp_vars().max_cons = 4;
    for (uint16_t p = 1; p <= 6; ++p)
        tx({1000, 0, tcp_syn}, uint16_t(5000 + p));
    EXPECT_EQ(layer.tcp.size(), 4u);
    EXPECT_EQ(trace_text, "tcp: 10.0.0.2:80 to 192.168.1.10:5005: 4 connections exhausted\n");
    EXPECT_EQ(st().tcp_ignored_syn[0], 2);
    EXPECT_EQ(con(5005), nullptr);
    // The message comes again once the count fell to three quarters.
    layer.tcp.erase(layer.tcp.begin());
    layer.analysis_tick();
    tx({1000, 0, tcp_syn}, 5006);
    tx({1000, 0, tcp_syn}, 5007);
    EXPECT_EQ(trace_text, "tcp: 10.0.0.2:80 to 192.168.1.10:5005: 4 connections exhausted\n"
                          "tcp: 10.0.0.2:80 to 192.168.1.10:5007: 4 connections exhausted\n");
}

TEST_F(tracker, received_syns_stop_at_the_half_open_limit_sent_ones_do_not)
{
    the_tcp_vars().max_halfopen_cons = 2;
    for (uint16_t p = 1; p <= 3; ++p)
        rx({1000, 0, tcp_syn}, uint16_t(5000 + p));
    tx({1000, 0, tcp_syn}, 6000);
    EXPECT_EQ(layer.tcp.size(), 3u);
    EXPECT_EQ(trace_text, "tcp: 10.0.0.2:80 to 192.168.1.10:5003: more than 2 incoming half-open connections\n");
    EXPECT_EQ(st().tcp_ignored_syn[1], 1);
}

// A record that cannot be allocated is the connection limit: counted and
// traced, never used.
TEST_F(tracker, a_record_that_cannot_be_allocated_counts_as_the_limit)
{
    cl::transfer_block* syn = analyze_test::make_block(frame(false, {1000, 0, tcp_syn}));
    failing_chunks fail;
    record_arena_faults* old = set_record_arena_faults(&fail);
    layer.send(syn);
    set_record_arena_faults(old);
    EXPECT_TRUE(layer.tcp.empty());
    EXPECT_EQ(st().tcp_ignored_syn[0], 1);
    EXPECT_EQ(trace_text, "tcp: 10.0.0.2:80 to 192.168.1.10:5000: 0 connections exhausted\n");
    EXPECT_EQ(st().tcp_half_open_sessions, 0);
}

TEST_F(tracker, segments_without_connection_are_counted_not_tracked)
{
    tx({1000, 0, tcp_ack});
    rx({5000, 1001, tcp_syn | tcp_ack});
    EXPECT_TRUE(layer.tcp.empty());
    EXPECT_EQ(st().tcp.without_connection.packets[0], 1u);
    EXPECT_EQ(st().tcp.without_connection.packets[1], 1u);
}

TEST_F(tracker, an_orderly_close_ends_the_connection_five_seconds_later)
{
    handshake();
    tcp_con* c = con();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, tcp_state_open);
    EXPECT_EQ(st().tcp_active_sessions, 1);
    EXPECT_EQ(st().tcp_half_open_sessions, 0);
    EXPECT_EQ(st().tcp_total_sessions, 1);
    tx({1001, 5001, tcp_ack | tcp_psh, 65535, {}, 100});
    rx({5001, 1101, tcp_ack, 65535, {}, 200});
    tx({1101, 5201, tcp_ack | tcp_fin});
    rx({5201, 1102, tcp_ack | tcp_fin});
    EXPECT_EQ(c->state, tcp_state_open);
    tx({1102, 5202, tcp_ack});
    EXPECT_EQ(c->state, tcp_state_closed);
    EXPECT_EQ(st().tcp_orderly_releases, 1);
    EXPECT_EQ(st().tcp_active_sessions, 0);
    EXPECT_EQ(c->stats.used_sequence_space[0], 100u);
    EXPECT_EQ(c->stats.used_sequence_space[1], 200u);
    // The next tick marks it ended for the connection table's report and
    // keeps it 5 s longer.
    advance_ms(4000);
    layer.analysis_tick();
    ASSERT_EQ(con(), c);
    EXPECT_TRUE(c->flags & xcb_ended);
    advance_ms(4900);
    layer.analysis_tick();
    ASSERT_EQ(con(), c);
    advance_ms(200);
    layer.analysis_tick();
    EXPECT_EQ(con(), nullptr);
    EXPECT_EQ(st().tcp_orderly_releases, 1);   // not counted again at removal
}

TEST_F(tracker, a_repeated_syn_is_resent_before_the_handshake_and_refused_after)
{
    tx({1000, 0, tcp_syn});
    advance_ms(10000);
    tx({1000, 0, tcp_syn});
    tcp_con* c = con();
    EXPECT_EQ(c->stats.resent.packets[0], 1u);
    EXPECT_EQ(c->state, tcp_state_init);
    EXPECT_EQ(int64_t(c->expiry_ms - global_driver_clock.milliseconds.load()), 20000);
    rx({5000, 1001, tcp_syn | tcp_ack});
    tx({1001, 5001, tcp_ack});
    rx({5000, 1001, tcp_syn | tcp_ack});
    EXPECT_EQ(c->stats.invalid_syn[1], 1u);
    EXPECT_EQ(c->stats.resent.packets[1], 1u);
    EXPECT_EQ(c->state, tcp_state_open);
}

TEST_F(tracker, syn_options_set_the_direction_state)
{
    struct option_case {
        bytes options;
        uint16_t mss;
        int wscale;
        bool wsopt, sack, tsopt, trouble;
    } cases[] = {
        {{2, 4, 0, 27}, 28, 0, false, false, false, true},
        {{2, 4, 5, 0xB4}, 1460, 0, false, false, false, false},
        {{2, 3, 5, 1}, 536, 0, false, false, false, false},   // MSS length not 4: ignored
        {{3, 3, 15, 1}, 536, 14, true, false, false, false},
        {{4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0}, 536, 0, false, true, true, false},
        {{99, 2, 1, 1}, 536, 0, false, false, false, true},
    };
    uint16_t port = 7000;
    for (const option_case& k : cases) {
        tx({1000, 0, tcp_syn, 65535, k.options}, port);
        tcp_con* c = con(port++);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->tx.mss, k.mss) << port;
        EXPECT_EQ(c->tx.wscale, k.wscale) << port;
        EXPECT_EQ(c->tx.wsopt, k.wsopt) << port;
        EXPECT_EQ(c->tx.sack, k.sack) << port;
        EXPECT_EQ(c->tx.tsopt, k.tsopt) << port;
        EXPECT_EQ(bool(c->trouble), k.trouble) << port;
    }
}

TEST_F(tracker, window_scaling_applies_only_when_both_syns_carry_it)
{
    tx({1000, 0, tcp_syn, 65535, {3, 3, 7, 1}});
    rx({5000, 1001, tcp_syn | tcp_ack});
    EXPECT_EQ(con()->tx.wscale, 0);
    tx({1000, 0, tcp_syn, 65535, {3, 3, 7, 1}}, 5001);
    rx({5000, 1001, tcp_syn | tcp_ack, 65535, {3, 3, 2, 1}}, 5001);
    EXPECT_EQ(con(5001)->tx.wscale, 7);
    EXPECT_EQ(con(5001)->rx.wscale, 2);
}

TEST_F(tracker, the_third_duplicate_ack_counts_one)
{
    handshake();
    tx({1001, 5001, tcp_ack | tcp_psh, 65535, {}, 1000});
    for (int i = 0; i < 5; ++i)
        rx({5001, 1001, tcp_ack});
    EXPECT_EQ(con()->stats.duplicate_acks[1], 1u);
    EXPECT_EQ(st().tcp.duplicate_acks[1], 1u);
    // New data acknowledged restarts the series; a changed window is no
    // duplicate.
    rx({5001, 1501, tcp_ack});
    rx({5001, 1501, tcp_ack, 1000});
    rx({5001, 1501, tcp_ack, 1000});
    rx({5001, 1501, tcp_ack, 1000});
    EXPECT_EQ(con()->stats.duplicate_acks[1], 1u);
    rx({5001, 1501, tcp_ack, 1000});
    EXPECT_EQ(con()->stats.duplicate_acks[1], 2u);
}

TEST_F(tracker, an_out_of_window_rst_is_traced_and_changes_nothing)
{
    handshake();
    tcp_con* c = con();
    std::string warn;
    cl::string_trace sink(&warn);
    cl::tracer_add(c->warn.make(), &sink);
    rx({5001 + 3000000, 0, tcp_rst});
    EXPECT_EQ(warn, "tcp: 10.0.0.2:80 to 192.168.1.10:5000: unverified RST!\n~~bad RST\n");
    EXPECT_EQ(c->state, tcp_state_open);
    EXPECT_EQ(c->stats.invalid_rst[1], 1u);
    EXPECT_TRUE(c->trouble);
    rx({5001, 0, tcp_rst});
    EXPECT_EQ(c->state, tcp_state_reset);
    EXPECT_TRUE(c->rx.rst);
    EXPECT_EQ(st().tcp_abortive_releases, 1);
    EXPECT_EQ(st().tcp_active_sessions, 0);
    tx({1001, 5001, tcp_ack});
    EXPECT_EQ(c->stats.after_reset.packets[0], 1u);
    cl::tracer_remove(c->warn.get(), &sink);
}

// The local host takes a RST only at the sequence it expects next (RFC
// 5961); one elsewhere in the window it answers with a challenge ACK and
// keeps the connection: the record stays open, with a warning.
TEST_F(tracker, an_in_window_rst_off_the_expected_sequence_is_traced_and_kept)
{
    handshake();
    rx({5001, 1001, tcp_ack, 65535, {}, 100});
    tcp_con* c = con();
    std::string warn;
    cl::string_trace sink(&warn);
    cl::tracer_add(c->warn.make(), &sink);
    rx({5601, 0, tcp_rst});
    EXPECT_EQ(warn, "tcp: 10.0.0.2:80 to 192.168.1.10:5000: RST at 5601 not at the expected 5101, connection kept\n"
                    "~~bad RST\n");
    EXPECT_EQ(c->state, tcp_state_open);
    EXPECT_FALSE(c->rx.rst);
    EXPECT_EQ(c->stats.invalid_rst[1], 1u);
    EXPECT_TRUE(c->trouble);
    EXPECT_EQ(st().tcp_abortive_releases, 0);
    EXPECT_EQ(st().tcp_active_sessions, 1);
    rx({5101, 0, tcp_rst});
    EXPECT_EQ(c->state, tcp_state_reset);
    EXPECT_EQ(st().tcp_abortive_releases, 1);
    cl::tracer_remove(c->warn.get(), &sink);
}

TEST_F(tracker, a_failed_attempt_and_a_timeout_are_counted_at_the_end)
{
    tx({1000, 0, tcp_syn});
    handshake(5001);
    advance_ms(20001);
    layer.analysis_tick();
    advance_ms(5001);
    layer.analysis_tick();
    EXPECT_EQ(con(), nullptr);
    EXPECT_EQ(st().tcp_failed_attempts[0], 1);
    EXPECT_EQ(st().tcp_half_open_sessions, 0);
    // The established connection idles 8500 s (the clock moves by ticks).
    for (int i = 0; i < 1694; ++i) {
        advance_ms(5000);
        layer.analysis_tick();
    }
    EXPECT_FALSE(con(5001)->flags & xcb_ended);
    advance_ms(5000);
    layer.analysis_tick();
    EXPECT_TRUE(con(5001)->flags & xcb_ended);
    advance_ms(5001);
    layer.analysis_tick();
    EXPECT_EQ(con(5001), nullptr);
    EXPECT_EQ(st().tcp_timeouted_sessions, 1);
    EXPECT_EQ(st().tcp_active_sessions, 0);
}

// Early segments wait for the gap; the queue has bounds of its own, so a
// flood of them cannot grow without limit.
TEST_F(tracker, early_segments_wait_in_a_bounded_queue)
{
    handshake();
    rx({5101, 1001, tcp_ack, 65535, {}, 100});
    EXPECT_EQ(con()->stats.reordered.packets[1], 1u);
    rx({5001, 1001, tcp_ack, 65535, {}, 100});
    EXPECT_EQ(con()->stats.used_sequence_space[1], 200u);
    EXPECT_EQ(con()->rx.reorder.size(), 0u);
    EXPECT_EQ(layer.tcp_tab.reorder_bytes, 0u);
    for (uint32_t i = 0; i < 1000; ++i)
        rx({5301 + i * 1000, 1001, tcp_ack, 65535, {}, 900});
    EXPECT_EQ(con()->rx.reorder.size(), tcp_reorder_max_segments);
    EXPECT_LE(con()->rx.reorder_bytes, tcp_reorder_max_bytes);
    EXPECT_EQ(layer.tcp_tab.reorder_segments, tcp_reorder_max_segments);
}

// SACK option bytes (with two NOPs in front) for the blocks given.
bytes sack_option(std::initializer_list<std::pair<uint32_t, uint32_t>> blocks)
{
    bytes o{1, 1, 5, uint8_t(2 + 8 * blocks.size())};
    for (const auto& [left, right] : blocks)
        for (uint32_t v : {left, right})
            for (int shift = 24; shift >= 0; shift -= 8)
                o.push_back(uint8_t(v >> shift));
    return o;
}

// Hostile segments are counted once and move nothing else: SACK blocks that
// are reversed, huge or outside the window, an ACK beyond the sent data, a
// RST in SYN-SENT without an acceptable ACK. After them the connection goes
// on as before: new local data is no resend and is acknowledged with its
// round-trip sample.
TEST_F(tracker, hostile_sack_ack_and_rst_segments_are_counted_once_and_ignored)
{
    struct hostile_case {
        const char* what;
        bool established;   // else only the local SYN (isn 1000) went out
        segment received;
        uint64_t sacked_bytes, invalid_sack, acks_for_unsent, invalid_rst;
        uint8_t state;
    };
    // Established: the local side sent 1001..2001, acknowledged up to 1001.
    const hostile_case cases[] = {
        {"reversed SACK block", true, {5001, 1001, tcp_ack, 65535, sack_option({{2001, 1501}})}, 0, 1, 0, 0,
         tcp_state_open},
        {"SACK block beyond the sent data", true,
         {5001, 1001, tcp_ack, 65535, sack_option({{1501, 1501 + 0x7FFF0000}})}, 0, 1, 0, 0, tcp_state_open},
        {"SACK block a window below the acknowledged", true,
         {5001, 1001, tcp_ack, 65535, sack_option({{1001 - 200000, 1001 - 100000}})}, 0, 1, 0, 0, tcp_state_open},
        {"valid and reversed blocks", true,
         {5001, 1001, tcp_ack, 65535, sack_option({{1501, 2001}, {2001, 1501}})}, 500, 1, 0, 0, tcp_state_open},
        {"valid SACK block", true, {5001, 1001, tcp_ack, 65535, sack_option({{1501, 2001}})}, 500, 0, 0, 0,
         tcp_state_open},
        {"duplicate report below the acknowledged", true,
         {5001, 1001, tcp_ack, 65535, sack_option({{901, 1001}})}, 100, 0, 0, 0, tcp_state_open},
        {"ACK beyond the sent data", true, {5001, 1001 + 1000000000, tcp_ack}, 0, 0, 1, 0, tcp_state_open},
        {"RST without ACK, sequence 0, in SYN-SENT", false, {0, 0, tcp_rst}, 0, 0, 0, 1, tcp_state_init},
        {"RST without ACK, sequence of the SYN, in SYN-SENT", false, {1000, 0, tcp_rst}, 0, 0, 0, 1,
         tcp_state_init},
        {"RST with the ACK of another SYN in SYN-SENT", false, {0, 77777, tcp_rst | tcp_ack}, 0, 0, 0, 1,
         tcp_state_init},
        {"RST whose ACK does not cover the SYN in SYN-SENT", false, {0, 1000, tcp_rst | tcp_ack}, 0, 0, 0, 1,
         tcp_state_init},
        {"RST that acknowledges the SYN in SYN-SENT", false, {0, 1001, tcp_rst | tcp_ack}, 0, 0, 0, 0,
         tcp_state_reset},
    };
    uint16_t port = 6000;
    for (const hostile_case& k : cases) {
        SCOPED_TRACE(k.what);
        ++port;
        if (k.established) {
            handshake(port);
            tx({1001, 5001, tcp_ack, 65535, {}, 1000}, port);
        } else {
            tx({1000, 0, tcp_syn}, port);
        }
        tcp_con* c = con(port);
        ASSERT_NE(c, nullptr);
        rx(k.received, port);
        EXPECT_EQ(c->stats.sacked_ranges.bytes[1], k.sacked_bytes);
        EXPECT_EQ(c->stats.invalid_sack[1], k.invalid_sack);
        EXPECT_EQ(c->stats.acks_for_unsent[1], k.acks_for_unsent);
        EXPECT_EQ(c->stats.invalid_rst[1], k.invalid_rst);
        EXPECT_EQ(c->state, k.state);
        EXPECT_EQ(bool(c->trouble), k.invalid_sack || k.acks_for_unsent || k.invalid_rst);
        if (!k.established)
            continue;
        EXPECT_EQ(c->tx.seq, 2001u);
        EXPECT_EQ(c->tx.acked, 1001u);
        tx({2001, 5001, tcp_ack, 65535, {}, 100}, port);
        EXPECT_EQ(c->stats.resent.packets[0], 0u);
        EXPECT_EQ(c->sent.size(), 2u);
        rx({5001, 2101, tcp_ack}, port);
        EXPECT_EQ(c->tx.acked, 2101u);
        EXPECT_TRUE(c->sent.empty());
    }
    EXPECT_EQ(st().tcp.invalid_sack[1], 4u);
}

// SACK blocks of the local host for data that came behind a hole are within
// what the remote side sent: counted, no trouble.
TEST_F(tracker, sack_blocks_for_data_behind_a_hole_are_no_trouble)
{
    handshake();
    rx({5001, 1001, tcp_ack, 65535, {}, 100});
    rx({5201, 1001, tcp_ack, 65535, {}, 100});
    rx({5301, 1001, tcp_ack, 65535, {}, 100});
    tx({1001, 5101, tcp_ack, 65535, sack_option({{5201, 5401}})});
    tcp_con* c = con();
    EXPECT_EQ(c->stats.sacked_ranges.bytes[0], 200u);
    EXPECT_EQ(c->stats.invalid_sack[0], 0u);
    EXPECT_FALSE(c->trouble);
    EXPECT_EQ(c->rx.seq, 5101u);
    EXPECT_EQ(c->rx.highest, 5401u);
}

// Deleting a class leaves no TCP or UDP connection pointing at it, as
// current or as saved class.
TEST_F(tracker, a_forgotten_class_leaves_no_reference)
{
    handshake();
    send(analyze_test::udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    auto* doomed = reinterpret_cast<traffic_class*>(0x1000);
    auto* other = reinterpret_cast<traffic_class*>(0x2000);
    tcp_con* c = con();
    c->cls = doomed;
    con_set_temp_class(*c, other);
    ASSERT_EQ(c->saved_cls, doomed);
    udp_con* u = layer.udp.begin()->second;
    u->cls = doomed;
    cons_forget_class(&layer, doomed);
    EXPECT_EQ(c->cls, other);
    EXPECT_EQ(c->saved_cls, nullptr);
    EXPECT_EQ(u->cls, nullptr);
}

}  // namespace
}  // namespace tcp_test

namespace tcp_test {
namespace {

class rtt_observer final : public analysis_observer {
public:
    void called(std::string_view what) override { calls.emplace_back(what); }
    std::vector<std::string> calls;
};

// A sent segment stamped by the egress side as it leaves yields one
// round-trip sample when the remote side acknowledges it.
TEST_F(tracker, an_acknowledged_segment_gives_a_round_trip_sample)
{
    ts_egress egress;
    layer.link_to(&egress);
    egress.link_to(&sink);
    rtt_observer seen;
    set_analysis_observer(&seen);
    handshake();
    tx({1001, 5001, tcp_ack | tcp_psh, 65535, {}, 100});
    advance_ms(30);
    rx({5001, 1101, tcp_ack});
    set_analysis_observer(nullptr);
    std::vector<std::string> samples;
    for (const std::string& c : seen.calls)
        if (c.starts_with("tcp_rtt_sample"))
            samples.push_back(c);
    // The SYN's sample (answered at once) and the data segment's.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1], "tcp_rtt_sample rtt=30000 size=140 is_rtt=0");
    EXPECT_TRUE(con()->sent.empty());
}

}  // namespace
}  // namespace tcp_test
