// keeper_history.cpp: the slot ring's reset and advance with the ping rows
// that slots leave behind.
#include "driver/measure/keeper_history.h"

#include <algorithm>

#include "common/format/format.h"

// Zero is kept for "no samples", so a measured time shows at least 1. Rounding is to the nearest
// millisecond: 1499 gives 1, 1500 gives 2.
uint32_t rtt_ms(uint32_t count, uint32_t us)
{
    if (count == 0)
        return 0;
    const uint64_t r = uint64_t(us) + 500;
    if (r < 2000)
        return 1;
    return uint32_t(std::min<uint64_t>(r / 1000, 99999));
}

uint32_t load_per_10000(uint64_t value, uint32_t reference)
{
    if (reference == 0)
        return 0;
    // A value of 50 against a reference of 200 gives 2500; loads above the reference stay at
    // 10000.
    return uint32_t(std::min<uint64_t>(value * 10000 / reference, 10000));
}

void keeper_history::reset(bool lan, uint32_t now)
{
    slots.fill(slot_record{});
    ping_rows.clear();
    unacked_carry = 0;
    if (lan) {
        lan_slots.fill(slot_summary{});
        lan_peer_count = 0;
        lan_unacked_carry = 0;
    }
    latest_time = now;
}

void keeper_history::advance(uint32_t n, uint32_t maxtxraw, uint32_t maxrx)
{
    window_start += n << slot_shift;
    if (n < slot_ring) {
        for (uint32_t i = 0; i < n; ++i) {
            slot_record& s = slots[first_slot];
            slot_summary& l = lan_slots[first_slot];
            // Bytes still unacknowledged when their slot is dropped live on in the carry.
            unacked_carry += s.sampled_tx - s.sampled_ack;
            lan_unacked_carry += l.sampled_tx - l.sampled_ack;
            ping_rows.push_back({cl::format(",%?", rtt_ms(s.strong_count, s.min_rtt_strong)),
                                 cl::format(",%?", rtt_ms(s.weak_count, s.min_rtt_weak)),
                                 cl::format(",%?", load_per_10000(l.ip_tx, maxtxraw)),
                                 cl::format(",%?", load_per_10000(l.ip_rx, maxrx))});
            s = slot_record{};
            l = slot_summary{};
            // The mask wraps the index only because slot_ring is a power of two.
            first_slot = (first_slot + 1) & (slot_ring - 1);
        }
    } else {
        // The whole ring is outdated, so the old ping rows go too. Zero rows replace them only if
        // n is below ping_rows_kept; otherwise the list stays empty.
        reset(false, latest_time);
        if (n < ping_rows_kept)
            for (uint32_t i = 0; i < n; ++i)
                ping_rows.push_back({",0", ",0", ",0", ",0"});
    }
    slot_count += n;
    while (ping_rows.size() > ping_rows_kept)
        ping_rows.pop_front();
}
