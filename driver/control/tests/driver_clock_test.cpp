// driver_clock_test.cpp: the driver clock from given readings of the time
// source (its derived fields, repeats, small and large steps back, a jump
// forward), the real source never running backwards, updates from many
// threads at once, and the rate pair shift.
#include "driver/control/driver_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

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
    return {c.milliseconds.load(), c.microseconds.load(), c.last_reading.load(), c.seconds.load(), c.mega_ticks.load()};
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
    EXPECT_EQ(big.last_reading.load(), 1'000'999'999'999u);
    // 100-ns units give what any other rate gives for the same moment.
    for (const uint64_t t : {uint64_t(1), 5 * f + 3, uint64_t(1) << 50}) {
        driver_clock units, halves;
        clock_update_from(units, t, f);
        clock_update_from(halves, 2 * t, 2 * f);
        EXPECT_EQ(of(units), of(halves)) << t;
    }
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
    EXPECT_EQ(c.offset.load(), 0);

    // Two seconds back is a new time base: the clock moves by the largest step.
    clock_update_from(c, 98 * f, f);
    EXPECT_EQ(c.last_reading.load(), 100'000'000'000u + uint64_t(clock_max_forward_ns));
    // and goes on from there with the source.
    clock_update_from(c, 99 * f, f);
    EXPECT_EQ(c.last_reading.load(), 101'000'000'000u + uint64_t(clock_max_forward_ns));
}

TEST(driver_clock, a_jump_forward_is_cut_to_the_largest_step)
{
    driver_clock c;
    clock_update_from(c, 10 * f, f);
    clock_update_from(c, 10 * f + 2000 * f, f);   // 2000 s later
    EXPECT_EQ(c.last_reading.load(), 10'000'000'000u + uint64_t(clock_max_forward_ns));
    const uint64_t at = c.last_reading.load();
    clock_update_from(c, 10 * f + 2000 * f + f, f);   // one second later still counts as one
    EXPECT_EQ(c.last_reading.load(), at + 1'000'000'000u);
    clock_update_from(c, 0, 0);   // no rate: nothing
    EXPECT_EQ(c.last_reading.load(), at + 1'000'000'000u);
}

TEST(driver_clock, the_global_clock_never_runs_back)
{
    cl::hrtime_select(cl::hrtime_clock, cl::hrtime_interrupt);   // a source that needs no calibration
    clock_update();
    const uint64_t first = global_driver_clock.microseconds.load();
    clock_update();
    EXPECT_GE(global_driver_clock.microseconds.load(), first);
}

// Writers feed readings from one shared source, some of them late (jitter
// back); a reader watches every field. Nothing runs backwards, and at the
// end the clock stands at the newest reading with its derived fields. With
// a jump forward before the readings, the offset is re-based once, however
// many threads see the jump at the same time.
TEST(driver_clock, updates_from_many_threads)
{
    constexpr int writers = 4, per_writer = 5000;
    constexpr uint64_t step = 7;   // ticks between readings of the shared source
    for (const bool jump : {false, true}) {
        driver_clock c;
        const uint64_t start = 50 * f;
        clock_update_from(c, start, f);
        const uint64_t before = c.last_reading.load();
        const uint64_t base = jump ? start + 3000 * f : start;
        std::atomic<uint64_t> next{1};
        std::atomic<uint64_t> newest_fed{0};
        std::atomic<bool> done{false};
        std::atomic<int> backwards{0};
        std::thread reader([&] {
            snapshot seen = of(c);
            while (!done.load()) {
                const snapshot now = of(c);
                if (now.ms < seen.ms || now.us < seen.us || now.last < seen.last || now.s < seen.s ||
                    now.mega < seen.mega)
                    backwards.fetch_add(1);
                seen = now;
            }
        });
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] {
                for (int i = 0; i < per_writer; ++i) {
                    uint64_t t = base + next.fetch_add(1) * step;
                    if ((i + w) % 5 == 0)
                        t -= 3 * step;
                    uint64_t seen = newest_fed.load();
                    while (seen < t && !newest_fed.compare_exchange_weak(seen, t)) {
                    }
                    clock_update_from(c, t, f);
                }
            });
        for (std::thread& t : threads)
            t.join();
        done.store(true);
        reader.join();
        EXPECT_EQ(backwards.load(), 0) << "jump " << jump;
        const uint64_t newest = newest_fed.load() * 100;   // ns
        const snapshot end = of(c);
        EXPECT_EQ(end.last, uint64_t(c.offset.load()) + newest) << "jump " << jump;
        EXPECT_EQ(end, (snapshot{end.last / 1'000'000, end.last / 1000, end.last, uint32_t(end.last / 1'000'000'000),
                                 uint32_t(end.last / 1000 >> 20)}))
            << "jump " << jump;
        if (jump) {
            // From the oldest reading that can re-base (a late one) to the newest.
            const uint64_t span = (uint64_t(writers) * per_writer + 3) * step * 100;
            EXPECT_GE(end.last, before + uint64_t(clock_max_forward_ns)) << "jump " << jump;
            EXPECT_LE(end.last, before + uint64_t(clock_max_forward_ns) + span) << "jump " << jump;
        } else {
            EXPECT_EQ(c.offset.load(), 0);
        }
    }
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
