// driver_clock.h: the driver's one monotonic clock, refreshed on demand from
// the high-resolution time source and never running backwards, and the rate
// sample pair that per-connection rates shift once per statistics slot.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/sync/mutex_auto.h"

// Every field only ever grows: an update raises each to its new value and
// leaves one that another update raised further alone, so readers take the
// fields without a lock (a moment apart, but never backwards). An ordinary
// step takes no lock; the lock serializes only a jump that re-bases the
// offset.
struct driver_clock {
    std::atomic<uint64_t> milliseconds{0};
    std::atomic<uint64_t> microseconds{0};
    std::atomic<uint32_t> seconds{0};
    std::atomic<uint32_t> mega_ticks{0};   // microseconds / 2^20: units of 1.048576 s
    std::atomic<uint64_t> last_reading{0};   // ns
    std::atomic<int64_t> offset{0};          // ns added to every raw reading; changed under the lock
    cl::lock_type lock{};
};

// The clock that every part of the driver reads.
extern driver_clock global_driver_clock;

// A step of more than this much forward (ns) is taken as this much: a time
// source that jumps (a resumed machine, a switched source) moves the clock by
// about 1073.7 s at the most.
inline constexpr int64_t clock_max_forward_ns = 1'073'741'823'500;
// A step back by more than this (ns) is a new time base, not jitter.
inline constexpr int64_t clock_max_back_ns = 1'000'000'000;

// Refreshes the clock from the high-resolution time source.
void clock_update(driver_clock& clock = global_driver_clock);
// The same with a given reading of the source: `ticks` at `frequency` ticks
// per second (a frequency of 0 leaves the clock alone).
void clock_update_from(driver_clock& clock, uint64_t ticks, uint64_t frequency);

// Two counts of the current statistics slot and their values of the slot
// before.
struct rate_sample_pair {
    uint32_t previous_a = 0;
    uint32_t previous_b = 0;
    uint32_t current_a = 0;
    uint32_t current_b = 0;
};
// previous := current, current := 0.
void rate_sample_shift(rate_sample_pair& pair);
