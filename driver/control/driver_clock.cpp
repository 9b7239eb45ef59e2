// driver_clock.cpp: the clock update: raw nanoseconds from the source plus
// the offset; a jump back by more than a second or forward by more than the
// largest step re-bases the offset so that the clock moves by the largest
// step; a smaller step back changes nothing.
#include "driver/control/driver_clock.h"

#include "common/clock/hrtime.h"

driver_clock global_driver_clock;

namespace {

// Raises a field to v unless another update raised it further meanwhile.
// Release: a reader that sees the re-based reading sees the new offset too.
template <class T>
void raise_to(std::atomic<T>& field, T v)
{
    T seen = field.load(std::memory_order_relaxed);
    while (seen < v &&
           !field.compare_exchange_weak(seen, v, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

void publish(driver_clock& clock, uint64_t ns)
{
    const uint64_t us = ns / 1000;
    raise_to(clock.milliseconds, ns / 1'000'000);
    raise_to(clock.microseconds, us);
    raise_to(clock.mega_ticks, uint32_t(us >> 20));
    raise_to(clock.seconds, uint32_t(ns / 1'000'000'000));
}

bool is_jump(int64_t d) { return d < -clock_max_back_ns || d > clock_max_forward_ns; }

// A jump: under the lock, judged again against the latest reading and
// offset, so that two threads seeing the same jump re-base only once. The
// offset is stored before the reading, so that a lock-free update that sees
// the new reading also sees the new offset.
void rebase(driver_clock& clock, uint64_t source_ns)
{
    cl::mutex_auto guard(&clock.lock);
    const uint64_t last = clock.last_reading.load(std::memory_order_acquire);
    const int64_t offset = clock.offset.load(std::memory_order_relaxed);
    uint64_t ns = uint64_t(offset) + source_ns;
    const int64_t d = int64_t(ns - last);
    if (is_jump(d)) {
        clock.offset.store(offset + clock_max_forward_ns - d, std::memory_order_release);
        ns = last + uint64_t(clock_max_forward_ns);
    }
    if (ns < last)
        return;
    raise_to(clock.last_reading, ns);
    publish(clock, ns);
}

}  // namespace

void clock_update_from(driver_clock& clock, uint64_t t, uint64_t f)
{
    if (f == 0)
        return;
    // 100-ns units, the rate of the performance counter and the interrupt
    // time, need no division; any other rate takes whole seconds and the
    // remainder apart, so that the product cannot overflow.
    const uint64_t source_ns = f == 10'000'000 ? t * 100u
                                               : (t / f) * 1'000'000'000u + ((t % f) * 1'000'000'000u) / f;
    uint64_t last = clock.last_reading.load(std::memory_order_acquire);
    for (;;) {
        const uint64_t ns = uint64_t(clock.offset.load(std::memory_order_acquire)) + source_ns;
        const int64_t d = int64_t(ns - last);
        if (is_jump(d)) {
            rebase(clock, source_ns);
            return;
        }
        if (d <= 0)
            return;   // the same reading or jitter back: nothing changes
        if (clock.last_reading.compare_exchange_weak(last, ns, std::memory_order_acq_rel,
                                                     std::memory_order_acquire)) {
            publish(clock, ns);
            return;
        }
        // Another update moved the reading meanwhile: judge this one against it.
    }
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
