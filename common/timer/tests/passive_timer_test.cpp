// passive_timer_test.cpp: jobs of a passive timer under the fake clock: one-shot,
// fixed rate with its catch-up rule, fixed delay, event jobs, re-arming,
// cancels (with and without waiting, from outside and from the callback), a
// closed timer, and destruction during a callback.
#include "common/timer/passive_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/nt/clock.h"

namespace {

// A timer on the fake clock. advance() moves the clock and returns once the
// jobs due by then have run.
struct timed {
    nt::fake_clock clock;
    cl::passive_timer timer{"test"};
    timed()
    {
        timer.start_thread();
        timer.shutdown(0);   // the thread is in its loop
    }
    void advance(int64_t ms)
    {
        clock.advance_ms(ms);
        timer.shutdown(0);
    }
};

// A job that holds the timer's thread inside its callback until released.
struct blocker {
    cl::timer_handle handle{nullptr};
    cl::event entered, gate;
    void arm(cl::passive_timer& t)
    {
        cl::add_timer(&t, &handle, [this] {
            entered.set();
            gate.wait();
        }, 0, cl::timer_one_shot);
        entered.wait();
    }
};

TEST(passive_timer, one_shot_runs_once_at_its_time_and_empties_its_handle)
{
    timed t;
    cl::timer_handle h{nullptr};
    std::atomic<int> runs{0};
    cl::add_timer(&t.timer, &h, [&] { ++runs; }, 300000, cl::timer_one_shot);
    EXPECT_EQ(h.load(), &t.timer);
    t.advance(299000);
    EXPECT_EQ(runs.load(), 0);
    t.advance(1000);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(h.load(), nullptr);
    t.advance(600000);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(cl::cancel_timer(&h));

    // Period 0 runs in the next pass.
    cl::add_timer(&t.timer, &h, [&] { ++runs; }, 0, cl::timer_one_shot);
    t.advance(0);
    EXPECT_EQ(runs.load(), 2);
}

// A job of period P whose thread was held for 10 P. Under one hour a fixed-rate
// job catches up at most three periods: the late call, then -3 P, -2 P, -P and
// 0; from one hour on every missed period runs; a fixed-delay job runs once.
// Each then keeps its phase.
TEST(passive_timer, late_jobs_catch_up_by_their_rule_and_keep_their_phase)
{
    struct row { uint64_t period; uint32_t flags; int runs_after_block; };
    const row rows[] = {{1000, 0, 5}, {3'600'000, 0, 10}, {1000, cl::timer_fixed_delay, 1},
                        {250, 0, 5}};
    for (const row& r : rows) {
        timed t;
        cl::timer_handle h{nullptr};
        std::atomic<int> runs{0};
        cl::add_timer(&t.timer, &h, [&] { ++runs; }, r.period, r.flags);
        blocker b;
        b.arm(t.timer);
        t.clock.advance_ms(int64_t(r.period) * 10);
        b.gate.set();
        t.advance(0);
        EXPECT_EQ(runs.load(), r.runs_after_block) << r.period << " " << r.flags;
        t.advance(int64_t(r.period) - 125);
        EXPECT_EQ(runs.load(), r.runs_after_block) << r.period << " " << r.flags;
        t.advance(125);
        EXPECT_EQ(runs.load(), r.runs_after_block + 1) << r.period << " " << r.flags;
        EXPECT_TRUE(cl::cancel_timer(&h));
    }
}

TEST(passive_timer, arming_an_armed_handle_needs_replace)
{
    timed t;
    cl::timer_handle first{nullptr}, h{nullptr};
    std::atomic<int> old_runs{0}, new_runs{0}, first_runs{0};
    cl::add_timer(&t.timer, &first, [&] { ++first_runs; }, 1000, 0);
    cl::add_timer(&t.timer, &h, [&] { ++old_runs; }, 2000, 0);
    t.advance(1000);
    cl::add_timer(&t.timer, &h, [&] { ++new_runs; }, 500, 0);   // kept: the old job stays
    t.advance(1000);
    EXPECT_EQ(old_runs.load(), 1);
    EXPECT_EQ(new_runs.load(), 0);
    cl::add_timer(&t.timer, &h, [&] { ++new_runs; }, 500, 0, true);   // replaced in place
    t.advance(500);
    EXPECT_EQ(old_runs.load(), 1);
    EXPECT_EQ(new_runs.load(), 1);
    EXPECT_EQ(first_runs.load(), 2);
    cl::cancel_timer(&first);
    cl::cancel_timer(&h);
}

TEST(passive_timer, cancel_of_an_idle_job_answers_true_once)
{
    timed t;
    cl::timer_handle h{nullptr};
    std::atomic<int> runs{0};
    cl::add_timer(&t.timer, &h, [&] { ++runs; }, 1000, 0);
    EXPECT_TRUE(cl::cancel_timer(&h, false, false));
    EXPECT_EQ(h.load(), nullptr);
    EXPECT_FALSE(cl::cancel_timer(&h, true, false));
    t.advance(5000);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(t.timer.statistics().cancels, 1u);   // the empty handle reached no timer
}

TEST(passive_timer, cancel_with_wait_returns_only_after_the_running_call)
{
    timed t;
    cl::timer_handle h{nullptr};
    cl::event entered, gate;
    std::atomic<int> runs{0};
    std::atomic<bool> call_over{false};
    cl::add_timer(&t.timer, &h, [&] {
        ++runs;
        entered.set();
        gate.wait();
        call_over = true;
    }, 1000, 0);
    t.clock.advance_ms(1000);
    entered.wait();
    std::atomic<bool> returned{false}, over_at_return{false}, result{false};
    std::thread canceller([&] {
        result = cl::cancel_timer(&h, true, false);
        over_at_return = call_over.load();
        returned = true;
    });
    // Once the cancel is counted it has marked the job and waits for the call.
    while (t.timer.statistics().cancels == 0)
        std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    gate.set();
    canceller.join();
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(over_at_return.load());
    EXPECT_EQ(h.load(), nullptr);
    t.advance(5000);
    EXPECT_EQ(runs.load(), 1);
}

// Another thread arms the handle again while the cancel waits for the
// call under way: the cancel takes that job too, so nothing of the handle
// runs after it returns (an owner that cancels and then goes away).
TEST(passive_timer, cancel_with_wait_also_takes_a_job_armed_during_its_wait)
{
    timed t;
    cl::timer_handle h{nullptr};
    cl::event entered, gate;
    std::atomic<int> first_runs{0}, second_runs{0};
    cl::add_timer(&t.timer, &h, [&] {
        ++first_runs;
        entered.set();
        gate.wait();
    }, 1000, cl::timer_one_shot);
    t.clock.advance_ms(1000);
    entered.wait();
    std::atomic<bool> result{false};
    std::thread canceller([&] { result = cl::cancel_timer(&h, true, false); });
    while (t.timer.statistics().cancels == 0)
        std::this_thread::yield();
    cl::add_timer(&t.timer, &h, [&] { ++second_runs; }, 1000, cl::timer_one_shot);
    gate.set();
    canceller.join();
    EXPECT_TRUE(result.load());
    EXPECT_EQ(h.load(), nullptr);
    t.advance(5000);
    EXPECT_EQ(first_runs.load(), 1);
    EXPECT_EQ(second_runs.load(), 0);
}

TEST(passive_timer, a_callback_cancels_its_own_job_at_once)
{
    timed t;
    cl::timer_handle h{nullptr};
    std::atomic<int> runs{0};
    std::atomic<bool> result{false};
    cl::add_timer(&t.timer, &h, [&] {
        ++runs;
        result = cl::cancel_timer(&h, true, false);   // would deadlock if it waited
    }, 1000, 0);
    t.advance(1000);
    EXPECT_TRUE(result.load());
    EXPECT_EQ(h.load(), nullptr);
    t.advance(5000);
    EXPECT_EQ(runs.load(), 1);
}

TEST(passive_timer, a_one_shot_callback_arms_its_handle_again)
{
    timed t;
    cl::timer_handle h{nullptr};
    std::atomic<int> runs{0};
    std::function<void()> job = [&] {
        if (++runs == 1)
            cl::add_timer(&t.timer, &h, job, 2000, cl::timer_one_shot);
    };
    cl::add_timer(&t.timer, &h, job, 1000, cl::timer_one_shot);
    t.advance(1000);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(h.load(), &t.timer);   // armed again from inside its call
    t.advance(2000);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(h.load(), nullptr);
    t.advance(10000);
    EXPECT_EQ(runs.load(), 2);
}

TEST(passive_timer, event_jobs_run_when_their_event_is_set)
{
    timed t;
    cl::event ev, once_ev;
    cl::timer_handle h{nullptr}, once{nullptr};
    std::atomic<int> runs{0}, once_runs{0};
    cl::add_timer(&t.timer, &h, [&] { ++runs; }, ev, 0);
    cl::add_timer(&t.timer, &once, [&] { ++once_runs; }, once_ev, cl::timer_one_shot);
    t.advance(0);
    EXPECT_EQ(runs.load(), 0);
    ev.set();
    once_ev.set();
    t.advance(0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(once_runs.load(), 1);
    EXPECT_FALSE(ev.is_signalled());   // the timer resets it before the call
    EXPECT_EQ(once.load(), nullptr);
    once_ev.set();
    ev.set();
    t.advance(0);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(once_runs.load(), 1);
    // A cancel with wait returns once the thread waits without the event.
    EXPECT_TRUE(cl::cancel_timer(&h, true, false));
    ev.set();
    t.advance(0);
    EXPECT_EQ(runs.load(), 2);
}

TEST(passive_timer, a_closed_timer_takes_no_jobs_and_drops_cancelled_ones)
{
    timed t;
    cl::timer_handle h{nullptr}, kept{nullptr};
    std::atomic<int> cancelled_runs{0}, kept_runs{0};
    cl::add_timer(&t.timer, &h, [&] { ++cancelled_runs; }, 1000, 0);
    cl::add_timer(&t.timer, &kept, [&] { ++kept_runs; }, 1000, 0);
    t.timer.stop_thread(5000);
    EXPECT_FALSE(t.timer.is_open());
    // The owner of h goes away while the timer is closed: its job goes too.
    EXPECT_TRUE(cl::cancel_timer(&h));
    EXPECT_EQ(h.load(), nullptr);
    EXPECT_FALSE(cl::cancel_timer(&h));
    // After a restart only the job that was not cancelled runs.
    t.timer.start_thread();
    t.advance(1000);
    EXPECT_EQ(cancelled_runs.load(), 0);
    EXPECT_EQ(kept_runs.load(), 1);
    t.timer.stop_thread(5000);

    cl::timer_handle other{nullptr};
    cl::add_timer(&t.timer, &other, [] {}, 1000, 0);
    EXPECT_EQ(other.load(), nullptr);
    cl::add_timer(&t.timer, &other, std::function<void()>(), 1000, 0);
    EXPECT_EQ(other.load(), nullptr);
}

TEST(passive_timer, destroying_a_timer_waits_for_the_callback_in_progress)
{
    nt::fake_clock clock;
    auto timer = std::make_unique<cl::passive_timer>("doomed");
    timer->start_thread();
    cl::timer_handle h{nullptr};
    cl::event entered, gate;
    std::atomic<bool> call_over{false};
    cl::add_timer(timer.get(), &h, [&] {
        entered.set();
        gate.wait();
        call_over = true;
    }, 0, cl::timer_one_shot);
    entered.wait();
    std::atomic<bool> over_when_destroyed{false};
    std::thread destroyer([&] {
        timer.reset();
        over_when_destroyed = call_over.load();
    });
    gate.set();
    destroyer.join();
    EXPECT_TRUE(over_when_destroyed.load());
}

#if !KORVALUNE_KERNEL
// The programs' build lets a job that is due run before its timer goes.
TEST(passive_timer, the_programs_timer_runs_its_due_jobs_before_it_goes)
{
    cl::thread_obj_use_program_build(true);
    struct library_build_after {
        ~library_build_after() { cl::thread_obj_use_program_build(false); }
    } after;
    nt::fake_clock clock;
    auto timer = std::make_unique<cl::passive_timer>("leaving");
    timer->start_thread();
    cl::timer_handle h{nullptr};
    std::atomic<int> runs{0};
    cl::add_timer(timer.get(), &h, [&] { ++runs; }, 0, cl::timer_one_shot);
    timer.reset();
    EXPECT_EQ(runs.load(), 1);
}
#endif

}  // namespace
