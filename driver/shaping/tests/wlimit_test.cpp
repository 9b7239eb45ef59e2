// wlimit_test.cpp: the receive-window limiter through its chain: windows
// of sent segments expanded and limited, segments beyond the stack's window
// held with a window update, released and timed out, and the share step
// of the limited windows.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "driver/analyze/measure_calls.h"
#include "driver/common/tcp_con.h"
#include "driver/shaping/tests/wlimit_fixture.h"
#include "driver/shaping/ts_wlimit.h"

namespace wlimit_test {
namespace {

using tcp_test::segment;

TEST_F(wlimit_fixture, a_stack_window_of_64_kib_is_advertised_as_twice_that)
{
    settings->expand_rwin_perc = 200;
    scaled_handshake(2, 16384);   // 64 KiB
    ASSERT_FALSE(sink.sent.empty());
    const bytes& ack = sink.sent.back();
    EXPECT_EQ(window_field(ack), 32768);   // 128 KiB in units of 4
    EXPECT_TRUE(checksum_right(ack));
    EXPECT_EQ(con()->rx.lim_winend, 5001u + 131072u);
}

TEST_F(wlimit_fixture, without_expansion_or_regulation_the_window_passes_unchanged)
{
    settings->expand_rwin = false;
    scaled_handshake(2, 16384);
    EXPECT_EQ(window_field(sink.sent.back()), 16384);
}

TEST_F(wlimit_fixture, while_regulating_the_window_is_the_limited_one)
{
    settings->expand_rwin = false;
    keeper.rx_regulating = true;
    layer.chain = &parts;
    parts.wlimit = &*wl;
    wl->window_cap = 8000;   // where new connections start
    const bytes ws{1, 3, 3, 2};
    tx({1000, 0, tcp_syn, 65535, ws});
    EXPECT_EQ(window_field(sink.sent.back()), 8000);   // a SYN's window is not scaled
    EXPECT_TRUE(checksum_right(sink.sent.back()));
    rx({5000, 1001, tcp_syn | tcp_ack, 65535, ws});
    tx({1001, 5001, tcp_ack, 16384});
    EXPECT_EQ(window_field(sink.sent.back()), 2000);
    EXPECT_EQ(con()->rx.lim_winend, 5001u + 8000u);
    EXPECT_TRUE(checksum_right(sink.sent.back()));
    // A later ACK whose edge would lie before the advertised one keeps it.
    set_limwin(*con(), 4000);
    tx({1001, 5001, tcp_ack, 16384});
    EXPECT_EQ(window_field(sink.sent.back()), 2000);
    unlink();
}

TEST_F(wlimit_fixture, the_listing_shows_and_sorts_by_the_limited_windows_only_while_the_port_regulates)
{
    settings->expand_rwin = false;
    scaled_handshake(2, 16384, 5000);
    scaled_handshake(2, 16384, 5001);
    set_limwin(*con(5000), 30000);
    set_limwin(*con(5001), 8000);
    layer.chain = &parts;
    EXPECT_EQ(command(u"cons -raw -show:lw -sort:w"), "\n192.168.1.10:5000  -\n192.168.1.10:5001  -\n");
    // The port's keeper regulates reception through its window limiter.
    regulate();
    ASSERT_TRUE(stat_keeper_regulating(&keeper));
    set_limwin(*con(5000), 30000);
    set_limwin(*con(5001), 8000);
    EXPECT_EQ(command(u"cons -raw -show:lw -sort:w"), "\n192.168.1.10:5001   8000\n192.168.1.10:5000  30000\n");
    EXPECT_EQ(command(u"cons -raw -show:lw -sort:-w"), "\n192.168.1.10:5000  30000\n192.168.1.10:5001   8000\n");
    // Reception no longer shaped: the notification ends the regulation at once.
    settings->rx_shape = false;
    layer.notify(3, 0);
    EXPECT_FALSE(stat_keeper_regulating(&keeper));
    EXPECT_FALSE(keeper.rx_regulating);
    EXPECT_EQ(command(u"cons -raw -show:lw"), "\n192.168.1.10:5000  -\n192.168.1.10:5001  -\n");
    unlink();
}

TEST_F(wlimit_fixture, a_segment_past_the_stack_window_is_held_and_a_window_update_leaves)
{
    scaled_handshake(2, 250);   // the stack grants 1000 bytes: its window ends at 6001
    rx({5001, 1001, tcp_ack | tcp_psh, 65535, {}, 1000});
    ASSERT_EQ(sink.received.size(), 2u);   // SYN-ACK and the segment that ends at the edge
    EXPECT_TRUE(hooks->updates.empty());

    rx({6001, 1001, tcp_ack | tcp_psh, 65535, {}, 1});   // one byte past
    EXPECT_EQ(sink.received.size(), 2u);
    EXPECT_EQ(wl->held_bytes, 1u);
    EXPECT_TRUE(con()->holding);
    ASSERT_EQ(hooks->updates.size(), 1u);
    const bytes& u = hooks->updates[0];
    EXPECT_EQ(u[14 + 8], 207);                     // TTL
    EXPECT_EQ(u[47], tcp_ack);                     // flags
    EXPECT_EQ(ack_field(u), con()->rx.acked);
    EXPECT_EQ(window_field(u), 250);               // the stack's own window
    EXPECT_TRUE(checksum_right(u));
    flush();
    EXPECT_EQ(sink.sent.size(), 3u);               // SYN, ACK and the update, through the chain

    // The stack takes the data in: its window moves past the held segment.
    tx({1001, 6001, tcp_ack, 250});
    flush();
    EXPECT_EQ(sink.received.size(), 3u);
    EXPECT_EQ(sink.received.back().size(), 14u + 20 + 20 + 1);
    EXPECT_EQ(wl->held_bytes, 0u);
    EXPECT_FALSE(con()->holding);
}

TEST_F(wlimit_fixture, a_held_segment_is_dropped_after_five_seconds_and_counted_once)
{
    settings->global_counters = true;
    const uint64_t before = global_packet_counters.rx_expand_rwin.load();
    scaled_handshake(2, 250);
    rx({6001, 1001, tcp_ack | tcp_psh, 65535, {}, 100});
    ASSERT_EQ(wl->held_bytes, 100u);
    // The arrival time set back, so that the age does not depend on where
    // the driver clock stands.
    const uint64_t now = global_driver_clock.microseconds.load();
    con()->wl.held[0].arrival_us = now - 5'000'000;
    wl->share_step(0);
    EXPECT_EQ(wl->held_bytes, 100u);   // exactly 5 s is not yet over
    con()->wl.held[0].arrival_us = now - 5'000'001;
    wl->share_step(0);
    wl->share_step(0);
    EXPECT_EQ(wl->held_bytes, 0u);
    EXPECT_TRUE(con()->wl.held_timed_out);
    EXPECT_EQ(global_packet_counters.rx_expand_rwin.load() - before, 1u);
}

// Keeps the segments sent through it, as a scheduler queue does, until the
// test lets them go on.
class parking_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { parked.push_back(pkt); }
    void receive(cl::transfer_block* pkt) override { second_link->receive(pkt); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
    void notify(uint64_t, uint64_t) override {}
    void let_go()
    {
        for (cl::transfer_block* p : parked)
            first_link->send(p);
        parked.clear();
    }
    ~parking_layer()
    {
        for (cl::transfer_block* p : parked)
            p->release();
    }
    std::vector<cl::transfer_block*> parked;
};

// Segments of a connection wait below the analysis while a reset and a new
// SYN replace it: they lose their connection as it goes, so the window
// limiter leaves their window alone (it rewrites the new connection's SYN),
// and a segment dropped while it waits takes itself off the list.
TEST_F(wlimit_fixture, segments_waiting_when_their_connection_goes_pass_without_it)
{
    settings->expand_rwin_perc = 200;
    scaled_handshake(2, 16384);
    parking_layer park;
    layer.link_to(&park);
    park.link_to(&*wl);
    for (uint32_t i = 0; i < 4; ++i)
        tx({1001 + 100 * i, 5001, tcp_ack | tcp_psh, 16384, {}, 100});
    ASSERT_EQ(park.parked.size(), 4u);
    EXPECT_EQ(ts_info_of(park.parked[0])->tcp, con());
    // One is dropped while it waits.
    park.parked[1]->release();
    park.parked.erase(park.parked.begin() + 1);
    rx({5001, 1401, tcp_rst | tcp_ack});
    tx({9000, 0, tcp_syn});
    ASSERT_EQ(park.parked.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(ts_info_of(park.parked[i])->tcp, nullptr) << i;
    EXPECT_EQ(ts_info_of(park.parked[3])->tcp, con());
    const size_t before = sink.sent.size();
    park.let_go();
    ASSERT_EQ(sink.sent.size(), before + 4);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(window_field(sink.sent[before + i]), 16384) << i;
    EXPECT_TRUE(con()->packets.next == nullptr && con()->packets.prev == nullptr);
    layer.link_to(&*wl);
}

// A connection that a reset and a new SYN replace while one of its segments
// is held: the segment goes with it, its bytes leave the port's total and it
// is counted once as consumed by the window limiter (pcnt's expand_rwin).
TEST_F(wlimit_fixture, a_segment_held_when_its_connection_goes_is_purged_and_counted_once)
{
    settings->global_counters = true;
    const uint64_t before = global_packet_counters.rx_expand_rwin.load();
    scaled_handshake(2, 250);
    rx({6001, 1001, tcp_ack | tcp_psh, 65535, {}, 100});
    ASSERT_EQ(wl->held_bytes, 100u);
    rx({5001, 1001, tcp_rst | tcp_ack});
    ASSERT_EQ(con()->state, tcp_state_reset);
    tx({9000, 0, tcp_syn});
    ASSERT_NE(con(), nullptr);
    EXPECT_EQ(con()->tx.isn, 9000u);
    EXPECT_TRUE(con()->wl.held.empty());
    EXPECT_EQ(wl->held_bytes, 0u);
    EXPECT_EQ(global_packet_counters.rx_expand_rwin.load() - before, 1u);
    EXPECT_EQ(sink.received.size(), 2u);   // SYN-ACK and the reset: the held segment never went up
}

TEST_F(wlimit_fixture, the_hold_buffer_is_bounded)
{
    wl->held_limit = 150;
    scaled_handshake(2, 250);
    rx({6001, 1001, tcp_ack | tcp_psh, 65535, {}, 100});
    rx({6101, 1001, tcp_ack | tcp_psh, 65535, {}, 100});   // 200 ≥ 150: passes unheld
    EXPECT_EQ(wl->held_bytes, 100u);
    EXPECT_EQ(sink.received.size(), 2u);
}

TEST_F(wlimit_fixture, a_syn_is_never_held)
{
    tx({1000, 0, tcp_syn});
    rx({5000, 1001, tcp_syn | tcp_ack, 65535, {}, 0});
    EXPECT_EQ(wl->held_bytes, 0u);
    EXPECT_EQ(sink.received.size(), 1u);
}

// Two connections of one class that received the same bytes in the slot.
class wlimit_share : public wlimit_fixture {
protected:
    void two_bulk_connections(uint32_t window)
    {
        settings->self_limit = 0;
        keeper.rx_regulating = true;
        for (uint16_t lport : {5000, 5001}) {
            scaled_handshake(2, 16384, lport);
            for (uint32_t i = 0; i < 10; ++i)
                rx({5001 + i * 1000, 1001, tcp_ack, 65535, {}, 1000}, lport);
            set_limwin(*con(lport), window);
        }
    }
};

TEST_F(wlimit_share, closing_by_20000_closes_each_of_two_equal_connections_by_about_10000)
{
    two_bulk_connections(40000);
    wl->share_step(-20000);
    for (uint16_t lport : {5000, 5001}) {
        tcp_con& c = *con(lport);
        EXPECT_EQ(c.wl.step_start, 40000u) << lport;
        EXPECT_NEAR(double(40000 - limwin_of(c)), 10000.0, 2.0 * 536) << lport;
    }
    EXPECT_EQ(keeper.limited_cons, 2u);
}

TEST_F(wlimit_share, one_step_never_closes_below_half_the_window)
{
    // Half of the window, less what the rounding to two segments takes.
    two_bulk_connections(12000);
    wl->share_step(-1000000);
    for (uint16_t lport : {5000, 5001})
        EXPECT_GE(limwin_of(*con(lport)), 6000u - 2 * 536) << lport;
}

TEST_F(wlimit_share, a_frozen_limiter_changes_no_window)
{
    the_wlimit_vars().freeze_limwin = true;
    two_bulk_connections(40000);
    wl->share_step(-20000);
    for (uint16_t lport : {5000, 5001})
        EXPECT_EQ(limwin_of(*con(lport)), 40000u) << lport;
}

TEST_F(wlimit_share, opening_moves_each_window_up)
{
    two_bulk_connections(20000);
    wl->share_step(20000);
    for (uint16_t lport : {5000, 5001})
        EXPECT_NEAR(double(limwin_of(*con(lport))), 30000.0, 2.0 * 536) << lport;
}

TEST_F(wlimit_share, the_listing_marks_the_connections_whose_window_the_step_steers_as_receiving)
{
    two_bulk_connections(40000);
    scaled_handshake(2, 16384, 5002);   // a third one that receives nothing
    regulate();
    ASSERT_TRUE(stat_keeper_regulating(&keeper));
    const std::u16string listing = u"cons -raw -show:lf";
    const auto rows = [](const char* a, const char* b, const char* c) {
        return std::string("\n192.168.1.10:5000  -W---") + a + "-\n192.168.1.10:5001  -W---" + b +
               "-\n192.168.1.10:5002  -W---" + c + "-\n";
    };
    // Before any step no connection is steered.
    EXPECT_EQ(command(listing), rows("-", "-", "-"));
    // The two that received in the slot are selected; the third is not.
    wl->share_step(-20000);
    EXPECT_EQ(command(listing), rows("R", "R", "-"));
    // Only while the port regulates reception.
    keeper.regulator->end_rx_regulation();
    EXPECT_EQ(command(listing), rows("-", "-", "-"));
    // A slot without data: no longer receiving.
    regulate();
    wl->share_step(-20000);
    EXPECT_EQ(command(listing), rows("-", "-", "-"));
    unlink();
}

TEST_F(wlimit_share, a_connection_opened_while_the_port_regulates_starts_at_the_step_s_cap)
{
    two_bulk_connections(40000);
    regulate();
    wl->share_step(-20000);   // a closing step caps new windows at 5840
    struct row {
        const char* name;
        uint8_t enabled;
        uint32_t ts_state;
        uint32_t start;
    };
    const row rows[] = {{"the port regulates", 1, 2, 5840},
                        {"the layer is switched off", 0, 2, wlimit_window_max},
                        {"the port does not shape", 1, 1, wlimit_window_max}};
    uint16_t lport = 5002;
    for (const row& r : rows) {
        wl->enabled = r.enabled;
        status.ts_state = r.ts_state;
        tx({1000, 0, tcp_syn, 65535, {1, 3, 3, 2}}, lport);
        ASSERT_NE(con(lport), nullptr) << r.name;
        EXPECT_EQ(limwin_of(*con(lport)), r.start) << r.name;
        if (r.enabled && r.ts_state == 2) EXPECT_EQ(window_field(sink.sent.back()), 5840) << r.name;
        ++lport;
    }
    wl->enabled = 1;
    status.ts_state = 2;
    unlink();
}

TEST_F(wlimit_share, the_port_rate_sets_the_hold_limit_and_the_target)
{
    wl->set_port_rate(1'000'000);
    EXPECT_EQ(wl->held_limit, 300'000u);
    EXPECT_EQ(wl->expand_target, 200'000u);
    EXPECT_EQ(wl->expand_wscale, cl::wscale_for_window(200'000));
}

}  // namespace
}  // namespace wlimit_test

// The mean and standard deviation of a connection's receive gaps; a spread
// of values ends (its square root by bisection once looped forever).
TEST(wlimit_gaps, mean_and_deviation_of_the_receive_gaps)
{
    struct row {
        std::vector<uint64_t> gaps;
        uint64_t mean, deviation;
    };
    const row rows[] = {
        {{}, 0, 0},
        {{4000}, 4000, 0},
        {{10, 20}, 15, 5},
        {{1000, 1000, 1000}, 1000, 0},
        {{2, 4, 4, 4, 5, 5, 7, 9}, 5, 2},
        {{0, 4000000000000}, 2000000000000, 2000000000000},
    };
    for (const row& r : rows) {
        gap_stat g;
        for (uint64_t v : r.gaps) {
            g.sum += v;
            g.squares += (unsigned __int128)v * v;
            ++g.count;
        }
        uint64_t mean = 1, deviation = 1;
        gap_stat_figures(g, mean, deviation);
        EXPECT_EQ(mean, r.mean) << r.gaps.size() << " gaps";
        EXPECT_EQ(deviation, r.deviation) << r.gaps.size() << " gaps";
    }
}
