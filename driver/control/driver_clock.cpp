// driver_clock.cpp: the clock update: raw nanoseconds from the source plus
// the offset; a jump back by more than a second or forward by more than the
// largest step re-bases the offset so that the clock moves by the largest
// step; a smaller step back changes nothing.
#include "driver/control/driver_clock.h"

#include "common/clock/hrtime.h"

driver_clock global_driver_clock;

void clock_update_from(driver_clock& clock, uint64_t t, uint64_t f)
{
    if (f == 0)
        return;
    cl::mutex_auto guard(&clock.lock);
    // Whole seconds and the remainder apart, so that the product cannot overflow.
    const uint64_t raw = uint64_t(clock.offset) + (t / f) * 1'000'000'000u + ((t % f) * 1'000'000'000u) / f;
    uint64_t ns = raw;
    const int64_t d = int64_t(raw - clock.last_reading);
    if (d < -clock_max_back_ns || d > clock_max_forward_ns) {
        clock.offset += clock_max_forward_ns - d;
        ns = clock.last_reading + uint64_t(clock_max_forward_ns);
    }
    if (ns < clock.last_reading)
        return;
    clock.last_reading = ns;
    const uint64_t us = ns / 1000;
    clock.milliseconds.store(ns / 1'000'000, std::memory_order_relaxed);
    clock.microseconds.store(us, std::memory_order_relaxed);
    clock.mega_ticks.store(uint32_t(us >> 20), std::memory_order_relaxed);
    clock.seconds.store(uint32_t(ns / 1'000'000'000), std::memory_order_relaxed);
}

void clock_update(driver_clock& clock)
{
    const uint64_t t = cl::hrtime_now();
    clock_update_from(clock, t, cl::hrtime_clock.frequency);
}

void rate_sample_shift(rate_sample_pair& pair)
{
    pair.previous_a = pair.current_a;
    pair.previous_b = pair.current_b;
    pair.current_a = 0;
    pair.current_b = 0;
}
