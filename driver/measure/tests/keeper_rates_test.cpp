// keeper_rates_test.cpp: the receive rate that the evaluation finds in the
// history: a rate counts over at least avg_time, and only when neither end
// slot alone was faster, so that a short burst on a line with a long
// averager is measured over the averager's span.
#include <gtest/gtest.h>

#include <string>

#include "driver/common/ts_info.h"
#include "driver/measure/tests/keeper_fixture.h"

using keeper_test::test_chain;

namespace {

constexpr uint32_t rate_slot_us = 1u << slot_shift;

// A received TCP packet of line bytes at time t (µs).
ts_info rx_packet_at(uint32_t t, uint32_t line)
{
    ts_info info;
    info.time_us = t;
    info.flags = tsf_received | tsf_ordinary;
    info.entry.parse.ip_length = 1500;
    info.entry.parse.kind = cl::packet_info::kind_ipv4 | cl::packet_info::kind_tcp;
    info.wire_total = 1500;
    info.line_word = ping_kind_none | (line << 4);
    return info;
}

}  // namespace

TEST(keeper_rates, a_burst_counts_over_the_averager_span_when_it_is_shorter)
{
    struct row {
        const char* avg_time;   // ms
        uint32_t burst_slots;
        uint32_t maxrx;
    };
    // 64 packets of 8192 line bytes a slot: 500 000 bytes/s. The first
    // packet of a span's first slot is not counted (it may have waited).
    const row rows[] = {
        {"4000", 5, 498'437},   // 5 slots span 5.2 s: the burst counts whole
        {"4000", 3, 300'000},   // 3 slots: only with the idle slots around them, over 5 slots
        {"1000", 3, 497'395},   // a 1 s averager measures the 3 slots alone
    };
    for (const row& r : rows) {
        test_chain c;
        c.name(u"L");
        stat_keeper& k = *c.keeper;
        k.net_talk = false;
        ASSERT_EQ(c.set(std::string("avg_time ") + r.avg_time), std::string("avg_time = ") + r.avg_time + "\n");
        const uint32_t first = 40;   // the history starts idle
        for (uint32_t s = first; s < first + r.burst_slots; ++s)
            for (uint32_t p = 0; p < 64; ++p)
                k.account_packet(rx_packet_at(s * rate_slot_us + p * (rate_slot_us / 64), 8192));
        // A byte in each of the next two slots: the slot tick evaluates the
        // history as each slot ends.
        for (uint32_t s = first + r.burst_slots; s < first + r.burst_slots + 2; ++s)
            k.account_packet(rx_packet_at(s * rate_slot_us, 1));
        k.account_packet(rx_packet_at((first + r.burst_slots + 2) * rate_slot_us, 1));
        EXPECT_EQ(k.maxrx, r.maxrx) << r.avg_time << " " << r.burst_slots;
    }
}
