// tick_test.cpp: the millisecond tick and the sleeps follow the stand-in's
// clock; tick differences survive the 32-bit wrap.
#include "common/time/tick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"

namespace {

TEST(tick, counts_milliseconds_of_the_fake_clock_in_whole_ticks)
{
    nt::fake_clock clock;
    uint64_t t0 = cl::tick_ms();
    EXPECT_EQ(t0, 3'600'000u);   // the fake clock starts one hour after boot
    clock.advance_ms(300000);
    EXPECT_EQ(cl::tick_ms() - t0, 300000u);
    clock.advance_ms(15);   // less than one 15.625 ms tick
    EXPECT_EQ(cl::tick_ms() - t0, 300000u);
    EXPECT_EQ(cl::get_tick_count(), uint32_t(cl::tick_ms()));
}

TEST(tick, differences_stay_right_across_the_32_bit_wrap)
{
    nt::fake_clock clock;
    clock.advance_ms((int64_t(1) << 32) - 3'600'000 - 1000);
    uint32_t before = cl::tick_count();
    clock.advance_ms(2000);   // 128 ticks
    uint32_t after = cl::tick_count();
    EXPECT_LT(after, before);   // wrapped
    EXPECT_EQ(after - before, 2000u);
}

TEST(tick, sleeps_end_when_the_clock_has_moved)
{
    nt::fake_clock clock;
    std::atomic<int> done{0};
    std::thread sleeper([&] {
        cl::sleep_ms(300000);
        done = 1;
        cl::delay_ms(-5);   // as 0
        done = 2;
    });
    nt::await_timed_waiters(1);
    clock.advance_ms(299999);
    EXPECT_EQ(done.load(), 0);
    clock.advance_ms(1);
    if constexpr (cl::kernel_build) {
        // The driver's shortest delay still waits for one unit of time.
        while (done.load() != 1)
            std::this_thread::yield();
        nt::await_timed_waiters(1);
        clock.advance_ms(1);
    }
    sleeper.join();
    EXPECT_EQ(done.load(), 2);
}

}  // namespace
