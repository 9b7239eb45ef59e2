// driver_clock_test.cpp: the driver clock from given readings of the time
// source (its derived fields, repeats, small and large steps back, a jump
// forward), the real source never running backwards, and the rate pair shift.
#include "driver/control/driver_clock.h"

#include <gtest/gtest.h>

#include "common/clock/hrtime.h"

namespace {

constexpr uint64_t f = 10'000'000;   // ticks per second

struct snapshot {
    uint64_t ms, us, last;
    uint32_t s, mega;
    bool operator==(const snapshot&) const = default;
};
snapshot of(const driver_clock& c)
{
    return {c.milliseconds.load(), c.microseconds.load(), c.last_reading, c.seconds.load(), c.mega_ticks.load()};
}

TEST(driver_clock, derived_fields_of_a_reading)
{
    driver_clock c;
    clock_update_from(c, 5 * f + f / 2, f);   // 5.5 s
    EXPECT_EQ(of(c), (snapshot{5500, 5'500'000, 5'500'000'000, 5, 5}));
    // A source near its end of range and a fast rate: no overflow on the way.
    driver_clock big;
    const uint64_t ghz3 = 3'000'000'000;
    clock_update_from(big, 1000 * ghz3 + ghz3 - 1, ghz3);
    EXPECT_EQ(big.seconds.load(), 1000u);
    EXPECT_EQ(big.last_reading, 1'000'999'999'999u);
}

TEST(driver_clock, repeats_and_steps_back)
{
    driver_clock c;
    clock_update_from(c, 100 * f, f);
    const snapshot at_100 = of(c);
    clock_update_from(c, 100 * f, f);   // the same reading: nothing changes
    EXPECT_EQ(of(c), at_100);
    clock_update_from(c, 100 * f - f / 2, f);   // half a second back: jitter, ignored
    EXPECT_EQ(of(c), at_100);
    EXPECT_EQ(c.offset, 0);

    // Two seconds back is a new time base: the clock moves by the largest step.
    clock_update_from(c, 98 * f, f);
    EXPECT_EQ(c.last_reading, 100'000'000'000u + uint64_t(clock_max_forward_ns));
    // and goes on from there with the source.
    clock_update_from(c, 99 * f, f);
    EXPECT_EQ(c.last_reading, 101'000'000'000u + uint64_t(clock_max_forward_ns));
}

TEST(driver_clock, a_jump_forward_is_cut_to_the_largest_step)
{
    driver_clock c;
    clock_update_from(c, 10 * f, f);
    clock_update_from(c, 10 * f + 2000 * f, f);   // 2000 s later
    EXPECT_EQ(c.last_reading, 10'000'000'000u + uint64_t(clock_max_forward_ns));
    const uint64_t at = c.last_reading;
    clock_update_from(c, 10 * f + 2000 * f + f, f);   // one second later still counts as one
    EXPECT_EQ(c.last_reading, at + 1'000'000'000u);
    clock_update_from(c, 0, 0);   // no rate: nothing
    EXPECT_EQ(c.last_reading, at + 1'000'000'000u);
}

TEST(driver_clock, the_global_clock_never_runs_back)
{
    cl::hrtime_select(cl::hrtime_clock, cl::hrtime_interrupt);   // a source that needs no calibration
    clock_update();
    const uint64_t first = global_driver_clock.microseconds.load();
    clock_update();
    EXPECT_GE(global_driver_clock.microseconds.load(), first);
}

TEST(rate_sample_pair, shift_moves_current_to_previous)
{
    rate_sample_pair p{1, 2, 3, 4};
    rate_sample_shift(p);
    EXPECT_EQ(p.previous_a, 3u);
    EXPECT_EQ(p.previous_b, 4u);
    EXPECT_EQ(p.current_a, 0u);
    EXPECT_EQ(p.current_b, 0u);
}

}  // namespace
