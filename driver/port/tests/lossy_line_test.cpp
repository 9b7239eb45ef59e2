// lossy_line_test.cpp: a download from the far end of the simulated path
// into a LAN port of the started driver, over a path that loses 2 % of what
// it carries inward: with "perf" on, the port's trace shows per slot the
// share of received segments that came behind a hole, and none once the
// path loses nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/common/tcp_con.h"
#include "driver/control/settings_loader.h"
#include "driver/port/port_chain.h"
#include "driver/port/tests/ports_fixture.h"
#include "driver/shaping/tests/perf_line.h"
#include "platform/ndis/sim.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

const ip4 far_end = {198, 51, 100, 10};
constexpr uint32_t mss = 1460;

// A TCP segment between this host (port 40000) and the far end (port 80);
// inbound: sent by the far end.
ndis::frame tcp_segment(bool inbound_frame, uint32_t seq, uint32_t ack, uint8_t flags, uint32_t payload = 0,
                        const packet_test::bytes& options = {})
{
    return tcp_segment_frame(inbound_frame, far_end, seq, ack, flags, options, payload);
}

// The far end's sequence number of a frame that reached the stack, or
// none (0) for frames of anything else.
uint32_t far_end_seq(const ndis::frame& f)
{
    if (f.size() < 54 || f[23] != 6 || std::memcmp(f.data() + 26, far_end.data(), 4) != 0)
        return 0;
    return uint32_t(f[38]) << 24 | uint32_t(f[39]) << 16 | uint32_t(f[40]) << 8 | f[41];
}

// Yields until the condition holds; false when it still does not after a
// minute (a loaded machine may take a while to run the other threads).
template <typename F>
bool soon(F holds)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!holds()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A LAN port of the simulated adapter behind a path whose far end is
// 198.51.100.10, 20 ms away, with "perf" on and the keeper's slot ticks
// running, and a connection of this host to the far end's port 80 that the
// far end then sends a download on.
class lossy_line : public ::testing::Test {
protected:
    // ppm: parts per million the path loses inward.
    void start(uint32_t ppm)
    {
        ASSERT_EQ(d.drv.control(0x80002030), nt::status::success);   // the settings load
        ASSERT_TRUE(settings_loaded);
        ndis::sim_path_config path;
        path.routers = {{192, 168, 1, 1}, {203, 0, 113, 2}};
        path.far_end = far_end;
        path.delay_ms = 20;
        path.loss_in_ppm = ppm;
        path.loss_seed = 11;
        d.adapters.push_back(std::make_unique<ndis::sim_adapter>(ethernet(), path));
        a = d.adapters.back().get();
        a->record(true);
        EXPECT_TRUE(a->start_wire());
        p = lan_port();
        std::copy(router_mac.begin(), router_mac.end(), p->info->router_mac.b.begin());
        ASSERT_TRUE(a->protocol_send({{outbound({8, 8, 8, 8})}}));   // builds the chain
        c = p->chain;
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(run(*c, "perf on"), "perf switched on.\n");
        // The keeper's window starts at the port's start: its slot ticks
        // run once the clock has left it, 32 slots on.
        for (int i = 0; i < 34; ++i)
            advance_ms(1000);
        // This host's window (65535 scaled by 2^8, 16 MB) holds the whole
        // download, which it never acknowledges.
        const packet_test::bytes options{2, 4, uint8_t(mss >> 8), uint8_t(mss), 1, 3, 3, 8};
        ASSERT_TRUE(a->protocol_send({{tcp_segment(false, 1000, 0, tcp_syn, 0, options)}}));
        ASSERT_TRUE(a->from_far_end(tcp_segment(true, 5000, 1001, tcp_syn | tcp_ack, 0, options)));
        advance_ms(10);
        ASSERT_TRUE(a->protocol_send({{tcp_segment(false, 1001, 5001, tcp_ack)}}));
        loss_lines();
    }

    // The clock moves on by ms; what the path then delivers and what the
    // port's serializer and timers then have to do is done.
    void advance_ms(int64_t ms)
    {
        d.drv.clock.advance_ms(ms);
        EXPECT_TRUE(soon([this] { return a->path_in_flight() == 0; }));
        run_slow_jobs();
        drain(c);
    }
    // The far end sends a segment; a lost one it sends again once 20 more
    // have gone (as duplicate ACKs would have told it).
    void send_next()
    {
        uint32_t seq = next;
        auto due = std::find_if(unacked.begin(), unacked.end(),
                                [&](const auto& e) { return count - e.second >= 20 && !arrived.count(e.first); });
        if (due != unacked.end()) {
            seq = due->first;
            due->second = count;
        } else {
            unacked[seq] = count;
            next += mss;
        }
        ++count;
        EXPECT_TRUE(a->from_far_end(tcp_segment(true, seq, 1001, tcp_ack, mss)));
    }
    // Notes what reached the stack; what did is no longer waited for.
    void take_arrivals()
    {
        const std::vector<ndis::frame> up = a->protocol_frames();
        for (; seen < up.size(); ++seen)
            if (const uint32_t seq = far_end_seq(up[seen]))
                arrived.insert(seq);
        std::erase_if(unacked, [&](const auto& e) { return arrived.count(e.first) != 0; });
    }
    // Runs the download for the time given, one segment every 2 ms.
    void download(int64_t ms)
    {
        for (int64_t t = 0; t < ms; t += 10) {
            for (int i = 0; i < 5; ++i)
                send_next();
            advance_ms(10);
            take_arrivals();
        }
    }
    // The perf lines written since the last call.
    std::vector<uint32_t> loss_lines()
    {
        std::istringstream in(d.trace.take());
        std::vector<uint32_t> out;
        uint32_t per_mille = 0, largest_kib = 0;
        for (std::string line; std::getline(in, line);)
            if (perf_test::loss_columns(line, per_mille, largest_kib))
                out.push_back(per_mille);
        return out;
    }

    ports_driver d;
    ndis::sim_adapter* a = nullptr;
    ndis_client* p = nullptr;
    port_chain* c = nullptr;
    uint32_t next = 5001, count = 0;
    size_t seen = 0;
    std::map<uint32_t, uint32_t> unacked;   // sequence, count when last sent
    std::set<uint32_t> arrived;
};

TEST_F(lossy_line, two_percent_lost_inward_show_in_every_slots_perf_line)
{
    start(20000);
    // About four slots: each whole slot shows a share far above the 20 per
    // mille of the regulator's lossy rule.
    download(4300);
    const std::vector<uint32_t> lines = loss_lines();
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_GE(lines[i], 20u) << i;
        EXPECT_LE(lines[i], 999u) << i;
    }
    EXPECT_GT(count, arrived.size());   // lost segments were sent again
}

TEST_F(lossy_line, a_path_that_loses_nothing_shows_no_loss)
{
    start(0);
    download(3200);
    const std::vector<uint32_t> lines = loss_lines();
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], 0u) << i;
    // The SYN-ACK and every segment, each once: a frame a worker of the
    // port still passes up may come a moment after the serializer drained.
    EXPECT_TRUE(soon([this] {
        take_arrivals();
        return arrived.size() >= count + 1;
    }));
    EXPECT_EQ(arrived.size(), count + 1);
}

}  // namespace
