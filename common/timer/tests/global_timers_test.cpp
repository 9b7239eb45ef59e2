// global_timers_test.cpp: the programs' "fast" and "slow" timers wait for the
// library start, stop with the library, and run their jobs again after a
// restart; the driver's build is never marked stopped.
#include "common/timer/global_timers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/nt/clock.h"

namespace {

#if KORVALUNE_KERNEL
TEST(global_timers, the_driver_starts_timer_threads_at_once)
{
    EXPECT_FALSE(cl::library_stopped());
    cl::passive_timer t("now");
    EXPECT_TRUE(t.has_thread());
    EXPECT_TRUE(t.is_open());
}
#else
std::atomic<int> slow_befores{0}, slow_afters{0};

// The library's state at load is the process's: this case expects a fresh
// process, as CTest gives every case.
TEST(global_timers, jobs_run_again_after_the_library_restarts)
{
    nt::fake_clock clock;
    EXPECT_TRUE(cl::library_stopped());   // as at load
    EXPECT_FALSE(cl::slow_timer.has_thread());
    EXPECT_TRUE(cl::slow_timer.is_open());
    EXPECT_EQ(cl::fast_timer.name(), "fast");

    // Armed before the start: waits for the thread.
    cl::timer_handle slow_job{nullptr}, fast_job{nullptr};
    std::atomic<int> slow_runs{0}, fast_runs{0};
    cl::add_timer(&cl::slow_timer, &slow_job, [&] { ++slow_runs; }, 1000, 0);
    cl::add_timer(&cl::fast_timer, &fast_job, [&] { ++fast_runs; }, 250, 0);

    for (int round = 1; round <= 3; ++round) {
        cl::timer_threads_start([] { ++slow_befores; }, [] { ++slow_afters; });
        EXPECT_FALSE(cl::library_stopped());
        clock.advance_ms(1000);
        cl::slow_timer.shutdown(0);
        cl::fast_timer.shutdown(0);
        EXPECT_EQ(slow_runs.load(), round);
        EXPECT_GE(fast_runs.load(), 4 * round);
        cl::timer_threads_stop();
        EXPECT_TRUE(cl::library_stopped());
        EXPECT_FALSE(cl::slow_timer.is_open());   // closed until the next start
        EXPECT_EQ(slow_befores.load(), round);
        EXPECT_EQ(slow_afters.load(), round);
    }
    cl::timer_threads_start(nullptr, nullptr);
    EXPECT_TRUE(cl::cancel_timer(&slow_job));
    EXPECT_TRUE(cl::cancel_timer(&fast_job));
    cl::timer_threads_stop();
}
#endif

}  // namespace
