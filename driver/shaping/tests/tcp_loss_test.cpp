// tcp_loss_test.cpp: a shaping port's TCP tracking and its keeper: the
// receive gaps of a download over a line that loses 2 % of what it carries
// inward fill the keeper's loss statistics slot by slot and start the
// regulator's receive regulation; a connection that completes its
// handshake while reception is regulated starts with its share of the
// receive rate; downloads that open on a known line advertise no more
// window together than the line carries from their SYN on; an established
// local connection is counted and asks user mode for the connection owners.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/tests/analyze_fixture.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/classify/lists/program_access.h"
#include "driver/control/global_settings.h"
#include "driver/control/sh_event.h"
#include "driver/control/tests/clock_follow.h"
#include "driver/control/tests/var_fixture.h"
#include "driver/measure/stat_keeper.h"
#include "driver/measure/tests/pinger_fixture.h"
#include "driver/shaping/tests/perf_line.h"
#include "driver/shaping/tests/tcp_fixture.h"
#include "driver/shaping/ts_egress.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/shaping/var_regulator.h"
#include "platform/ndis/sim_path.h"
#include "platform/shared/event_object.h"

namespace {

using analyze_test::bytes;
using tcp_test::segment;

constexpr uint32_t slot_us = 1u << 20;
constexpr uint32_t mss = 1460;

// A shaping port with a pinger: analysis, window limiter and egress layer
// over a recording bottom, send and receive shaping on, its data.ini
// section "Line-A", a line of 1 MB/s both ways with 10 ms of smallest
// delay, the send speed fixed (so that reception may be regulated).
class shaped_port : public ::testing::Test {
protected:
    shaped_port()
    {
        the_regulator_vars() = regulator_vars{};
        the_wlimit_vars() = wlimit_vars{};
        the_tcp_vars() = tcp_vars{};
        global_settings& g = settings.start();
        g.tx_shape = g.rx_shape = true;
        g.expand_rwin = false;
        chain.block.is_routed = 1;
        chain.block.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
        chain.wlimit = &limiter;
        chain.data_text("");
        chain.name(u"Line-A");
        chain.layer->link_to(&limiter);
        limiter.link_to(&egress);
        egress.link_to(&sink);
        clock_test::follow_the_fake_clock(settings.clock);
        chain.layer->connect(nullptr);
        stat_keeper& k = keeper();
        k.maxtxraw = k.maxtxacked = k.maxrx = k.curr_max_tx = k.curr_max_rx = 1'000'000;
        k.mindelay = 10'000;
        chain.set("fixed 1");
    }
    ~shaped_port() override
    {
        chain.wlimit = nullptr;
        chain.layer->tcp.clear();
    }

    stat_keeper& keeper() { return *chain.keeper; }
    uint64_t now_us() { return global_driver_clock.microseconds.load(); }
    void advance_us(uint64_t us)
    {
        settings.clock.advance(std::chrono::microseconds(us));
        clock_update(global_driver_clock);
    }
    void tx(const segment& s, uint16_t lport = 5000)
    {
        chain.layer->send(analyze_test::make_block(tcp_test::segment_frame(false, s, lport)));
    }
    void rx(const segment& s, uint16_t lport = 5000)
    {
        chain.layer->receive(analyze_test::make_block(tcp_test::segment_frame(true, s, lport)));
    }
    tcp_con* con(uint16_t lport = 5000)
    {
        con_key k;
        k.remote = analyze_test::v4(10, 0, 0, 2);
        k.local = analyze_test::v4(192, 168, 1, 10);
        k.remote_port = 80;
        k.local_port = lport;
        auto it = chain.layer->tcp.find(k);
        return it == chain.layer->tcp.end() ? nullptr : it->second;
    }
    // The history's window lies wholly behind the clock, so that every new
    // slot from here on runs the slot tick.
    void into_running_history() { advance_us(uint64_t(slot_ring) * slot_us); }
    // A ping answered by the measured hop: the strong round trip the
    // regulator needs, at the line's smallest delay (no queue).
    void strong_sample()
    {
        const uint32_t now = uint32_t(now_us());
        keeper().add_rtt_sample({now - 10'000, 98, 84}, true, true, false, nullptr, nullptr, now);
    }
    // The window field of the last segment that left for the wire.
    uint16_t last_window() const
    {
        const bytes& f = sink.sent.back();
        return uint16_t(f[48] << 8 | f[49]);
    }

    var_test::driver_settings settings;
    pinger_test::pinger_chain chain;
    ts_wlimit limiter{&chain, nullptr};
    ts_egress egress;
    analyze_test::sink_layer sink;
};

// The remote end sends a download of full segments, one every 2 ms; the
// line drops a seeded share of them on their way in, and the sender resends
// each lost segment after 20 more (when the duplicate ACKs have told it).
// The local host's window (65535 scaled by 2^8, 16 MB) holds the whole
// download, which it never acknowledges.
class download : public shaped_port {
protected:
    download()
    {
        into_running_history();
        // The connection opens before the line's smallest round trip is
        // known: its opening starts no regulation, the slots' figures do.
        keeper().mindelay = 0xFFFFFFFF;
        const bytes options{2, 4, uint8_t(mss >> 8), uint8_t(mss), 1, 3, 3, 8};
        tx({1000, 0, tcp_syn, 65535, options});
        rx({5000, 1001, tcp_syn | tcp_ack, 65535, options});
        tx({1001, 5001, tcp_ack});
        keeper().mindelay = 10'000;
        cl::tracer_add(&perf, &perf_text);
        keeper().perf_sink = &perf;
    }
    ~download() override
    {
        keeper().perf_sink = nullptr;
        cl::tracer_remove(&perf, &perf_text);
    }

    // Runs the download for the given number of slots over a line that
    // loses ppm parts per million of the remote's segments.
    void run(uint32_t slots, uint32_t ppm, uint32_t seed)
    {
        ndis::path_loss loss(ppm, seed);
        const uint64_t end = now_us() + uint64_t(slots) * slot_us;
        uint32_t sample_at = 0;
        while (now_us() < end) {
            advance_us(2000);
            if (++sample_at % 50 == 0)
                strong_sample();
            uint32_t seq = next;
            if (!resend.empty() && resend.front().second <= count) {
                seq = resend.front().first;
                resend.erase(resend.begin());
            } else {
                next += mss;
            }
            ++count;
            if (loss.lose()) {
                resend.emplace_back(seq, count + 20);
                continue;
            }
            rx({seq, 1001, tcp_ack, 65535, {}, mss});
        }
    }
    // The trace lines the regulator wrote (one per slot), headers left out.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(std::exchange(perf_text_data, {}));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != 's')
                out.push_back(line);
        return out;
    }
    // A trace line's loss columns: per mille of the received segments, and
    // the largest gap in KiB.
    static std::pair<uint32_t, uint32_t> loss_columns(const std::string& line)
    {
        uint32_t per_mille = 0, largest_kib = 0;
        if (!perf_test::loss_columns(line, per_mille, largest_kib))
            return {~0u, ~0u};
        return {per_mille, largest_kib};
    }

    uint32_t next = 5001, count = 0;
    std::vector<std::pair<uint32_t, uint32_t>> resend;   // sequence, due at count
    std::string perf_text_data;
    cl::string_trace perf_text{&perf_text_data};
    cl::tracer perf;
};

TEST_F(download, the_loss_statistics_fill_per_slot_and_a_lossy_line_starts_receive_regulation)
{
    // A clean line: no slot shows loss, and reception is not regulated
    // (the queue is empty and nothing limits the receive rate).
    run(4, 0, 1);
    std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 3u);
    for (const std::string& line : l)
        EXPECT_EQ(loss_columns(line), std::make_pair(0u, 0u)) << line;
    EXPECT_FALSE(stat_keeper_regulating(&keeper()));

    // 2 % lost inward: every whole slot counts the gaps of at least four
    // segments behind each hole, far above 20 per mille, and the lossy
    // rule starts receive regulation.
    run(4, 20000, 7);
    l = lines();
    ASSERT_GE(l.size(), 3u);
    for (size_t i = 1; i < l.size(); ++i) {
        const auto [per_mille, largest_kib] = loss_columns(l[i]);
        EXPECT_GE(per_mille, 20u) << l[i];
        EXPECT_LE(per_mille, 999u) << l[i];
        // A hole lasts 20 segments: the largest gap is about 28 KiB.
        EXPECT_GE(largest_kib, 5u) << l[i];
        EXPECT_LE(largest_kib, 60u) << l[i];
    }
    EXPECT_TRUE(stat_keeper_regulating(&keeper()));
    EXPECT_EQ(keeper().rwin_epoch, 1u);
    // The connection's own gap statistics took the same gaps.
    ASSERT_NE(con(), nullptr);
    EXPECT_GT(con()->gaps.count, 0u);

    // Clean again: the statistics start afresh each slot, so the whole
    // slots show no loss; regulation goes on until 20 quiet slots.
    run(3, 0, 1);
    l = lines();
    ASSERT_GE(l.size(), 2u);
    for (size_t i = 1; i < l.size(); ++i)
        EXPECT_EQ(loss_columns(l[i]).first, 0u) << l[i];
    EXPECT_TRUE(stat_keeper_regulating(&keeper()));
}

TEST_F(download, without_avoid_loss_a_lossy_line_does_not_start_receive_regulation)
{
    the_wlimit_vars().avoid_loss = false;
    run(4, 20000, 7);
    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 3u);
    EXPECT_GE(loss_columns(l.back()).first, 20u) << l.back();   // still counted and shown
    EXPECT_FALSE(stat_keeper_regulating(&keeper()));
}

TEST_F(download, a_higher_unacked_thresh_counts_only_longer_gaps)
{
    // Holes of 20 segments (40 when a resent segment is lost again): gaps
    // of 4 segments and more count by default, none once a gap must span
    // 50 segments.
    EXPECT_EQ(chain.set("unacked_thresh 50"), "unacked_thresh = 50\n");
    run(3, 20000, 7);
    const std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 2u);
    for (size_t i = 1; i < l.size(); ++i) {
        EXPECT_EQ(loss_columns(l[i]).first, 0u) << l[i];
        EXPECT_GT(loss_columns(l[i]).second, 0u) << l[i];   // the largest gap still shows
    }
    EXPECT_FALSE(stat_keeper_regulating(&keeper()));
}

// A connection whose SYN-ACK arrives 30 ms after its SYN left; its ACKs
// then offer no more than the limited window it starts with.
TEST_F(shaped_port, a_handshake_while_reception_is_regulated_starts_with_the_connections_share)
{
    struct row {
        const char* what;
        bool regulating;
        uint32_t limited_cons, maxrx;
        uint16_t window;   // of an ACK (the stack offers 65535)
    };
    // max(maxrx / connections, 1) = 500 000 B/s: 30 ms and 1460 bytes at
    // that rate, plus two segments, in whole pairs of segments: 7 × 2920.
    const row rows[] = {
        {"regulated, two limited connections, 1 MB/s", true, 2, 1'000'000, 20440},
        {"not regulated", false, 2, 1'000'000, 65535},
        {"one limited connection", true, 1, 1'000'000, 65535},
        {"a receive rate of 4000 B/s", true, 2, 4000, 65535},
    };
    // The line's smallest round trip unknown: a connection's opening alone
    // starts no regulation and limits no window.
    keeper().mindelay = 0xFFFFFFFF;
    uint16_t lport = 6000;
    for (const row& r : rows) {
        if (r.regulating) {
            regulator_line line;
            keeper().regulator->start_rx_regulation(line);
        } else {
            keeper().regulator->end_rx_regulation();
        }
        ASSERT_EQ(stat_keeper_regulating(&keeper()), r.regulating) << r.what;
        keeper().limited_cons = r.limited_cons;   // as the last share step found them
        keeper().maxrx = r.maxrx;
        ++lport;
        const bytes mss_option{2, 4, uint8_t(mss >> 8), uint8_t(mss)};
        tx({1000, 0, tcp_syn, 65535, mss_option}, lport);
        advance_us(30'000);
        rx({5000, 1001, tcp_syn | tcp_ack, 65535, mss_option}, lport);
        ASSERT_NE(con(lport), nullptr) << r.what;
        EXPECT_TRUE(con(lport)->rtt_valid) << r.what;
        tx({1001, 5001, tcp_ack, 65535}, lport);
        // Once the data has moved past the first window's edge, the ACK
        // offers the stack's window or the limited one.
        for (uint32_t i = 0; i < 50; ++i)
            rx({5001 + i * 1000, 1001, tcp_ack, 65535, {}, 1000}, lport);
        tx({1001, 55001, tcp_ack, 65535}, lport);
        EXPECT_EQ(last_window(), r.window) << r.what;
    }
}

// Downloads that open on a port whose receive shaping knows the line: the
// first SYN starts the receive regulation, and from the handshake's ACK on
// the windows that the receiving connections advertise together stay
// within what the line carries in its round trip and receive delay target
// (4 MB/s × (10 ms + 5 ms) = 60 000 bytes), each one at least two
// segments. Without a known line (no rate, no round trip, or a rate that
// no download has confirmed by filling the line), without receive shaping
// or before the send speed has found the line, nothing is limited.
TEST_F(shaped_port, downloads_advertise_no_more_window_than_the_line_carries_from_the_syn_on)
{
    struct row {
        const char* what;
        bool rx_shape;
        uint32_t maxrx, mindelay;
        bool send_fixed, line_filled;
        uint16_t connections;
        bool limited;
    };
    const row rows[] = {
        {"one download", true, 4'000'000, 10'000, true, true, 1, true},
        {"four downloads one after another", true, 4'000'000, 10'000, true, true, 4, true},
        {"receive shaping off", false, 4'000'000, 10'000, true, true, 2, false},
        {"the line's receive rate unknown", true, 0, 10'000, true, true, 2, false},
        {"the line's smallest round trip unknown", true, 4'000'000, 0xFFFFFFFF, true, true, 2, false},
        {"the send speed still finding the line", true, 4'000'000, 10'000, false, true, 2, false},
        {"no download has filled the line yet", true, 4'000'000, 10'000, true, false, 2, false},
    };
    auto& regulator = static_cast<var_regulator&>(*keeper().regulator);
    constexpr uint64_t line_window = 60'000;
    constexpr uint8_t shift = 8;
    global_settings& g = *the_global_settings();
    // The receive target is rx_delay alone: the table adds nothing at full load.
    g.rx_var_rtt_tab = rtt_tab{2, 50, 10'000, 0};
    ASSERT_EQ(chain.set("rx_delay 5000"), "rx_delay = 5000\n");
    uint16_t first = 7000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        keeper().regulator->end_rx_regulation();
        ASSERT_FALSE(stat_keeper_regulating(&keeper()));
        g.rx_shape = r.rx_shape;
        keeper().maxrx = r.maxrx;
        keeper().mindelay = r.mindelay;
        chain.set(r.send_fixed ? "fixed 1" : "fixed 0");
        // As after a download that the regulator found filling the line.
        regulator.rx_line_filled = r.line_filled;
        // Each connection opens (both ends scale by 2^8, the stack offers
        // 65535 units, 16 MB), and its first window is the ACK of the
        // handshake.
        const bytes options{2, 4, uint8_t(mss >> 8), uint8_t(mss), 1, 3, 3, shift};
        std::vector<uint64_t> windows;
        for (uint16_t i = 0; i < r.connections; ++i) {
            const uint16_t lport = uint16_t(first + i);
            tx({1000, 0, tcp_syn, 65535, options}, lport);
            rx({5000, 1001, tcp_syn | tcp_ack, 65535, options}, lport);
            tx({1001, 5001, tcp_ack, 65535}, lport);
            windows.push_back(uint64_t(last_window()) << shift);
            EXPECT_EQ(stat_keeper_regulating(&keeper()), r.limited) << "after SYN " << i + 1;
        }
        if (r.limited)
            EXPECT_LE(windows.front(), line_window) << "the first ACK of the first connection";
        // Every connection receives more than the line's window and
        // acknowledges it: its advertised right edge moves on, and its
        // window is its share now.
        for (uint16_t i = 0; i < r.connections; ++i) {
            const uint16_t lport = uint16_t(first + i);
            for (uint32_t k = 0; k < 50; ++k)
                rx({5001 + k * mss, 1001, tcp_ack, 65535, {}, mss}, lport);
            tx({1001, 5001 + 50 * mss, tcp_ack, 65535}, lport);
            windows[i] = uint64_t(last_window()) << shift;
        }
        uint64_t sum = 0;
        for (uint64_t w : windows) {
            sum += w;
            if (r.limited)
                EXPECT_GE(w, 2 * mss);
            else
                EXPECT_EQ(w, uint64_t(65535) << shift);
        }
        if (r.limited)
            EXPECT_LE(sum, line_window);
        first = uint16_t(first + 100);
    }
}

// Local connections that become established: counted in "TCP query
// events" of "tvstat" and signalled to user mode; a routed one is not.
TEST_F(shaped_port, an_established_local_connection_is_counted_and_asks_user_mode_for_the_owners)
{
    cl::sh_event event;
    std::shared_ptr<shared::event_object> object = shared::event_object::create();
    event.hold(object);
    the_prog_table().snapshot_event = &event;
    const auto query_events = [] {
        std::string text;
        cl::string_trace sink(&text);
        cl::tracer out;
        cl::tracer_add(&out, &sink);
        the_prog_table().print_stats(&out, 0);
        cl::tracer_remove(&out, &sink);
        const size_t at = text.find("TCP query events");
        return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
    };
    const uint64_t before = established_local_count();

    // Half open: nothing yet.
    tx({1000, 0, tcp_syn});
    rx({5000, 1001, tcp_syn | tcp_ack});
    EXPECT_EQ(established_local_count(), before);
    EXPECT_FALSE(object->is_set());
    // The local end acknowledges the SYN-ACK: established.
    tx({1001, 5001, tcp_ack});
    EXPECT_EQ(established_local_count(), before + 1);
    EXPECT_TRUE(object->is_set());
    EXPECT_NE(query_events().find(std::to_string(before + 1)), std::string::npos) << query_events();
    // Further segments of it count nothing more.
    object->reset();
    rx({5001, 1001, tcp_ack, 65535, {}, 100});
    tx({1001, 5101, tcp_ack});
    EXPECT_EQ(established_local_count(), before + 1);
    EXPECT_FALSE(object->is_set());

    // Opened by the remote end: established when its ACK arrives.
    rx({7000, 0, tcp_syn}, 5001);
    tx({9000, 7001, tcp_syn | tcp_ack}, 5001);
    rx({7001, 9001, tcp_ack}, 5001);
    EXPECT_EQ(established_local_count(), before + 2);
    EXPECT_TRUE(object->is_set());

    // A connection of another machine that the port routes.
    object->reset();
    chain.block.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 11}};
    tx({1000, 0, tcp_syn}, 5002);
    rx({5000, 1001, tcp_syn | tcp_ack}, 5002);
    tx({1001, 5001, tcp_ack}, 5002);
    EXPECT_EQ(established_local_count(), before + 2);
    EXPECT_FALSE(object->is_set());

    the_prog_table().snapshot_event = nullptr;
    event.release_reference();
}

}  // namespace
