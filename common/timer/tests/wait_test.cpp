// wait_test.cpp: waits on several objects, and the limit of 64 with its one
// trace line.
#include "common/timer/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/event.h"
#include "common/trace/tracer.h"
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"

namespace {

struct capture_sink final : cl::trace_base {
    std::string text;
    void write(std::string_view t, bool) override { text += t; }
    void flush(bool) override {}
};

// The events stay set after a wait is satisfied: e[2], set once, ends the any-wait with 2 and
// still counts in the later all-wait, which returns 0 rather than an index of its own.
TEST(wait_for_handles, any_all_time_out_and_empty)
{
    cl::event e[3];
    std::vector<void*> hs = {e[0].handle(), e[1].handle(), e[2].handle()};
    EXPECT_EQ(cl::wait_for_handles(hs, 0, false), -1);
    e[2].set();
    EXPECT_EQ(cl::wait_for_handles(hs, 0, false), 2);
    EXPECT_EQ(cl::wait_for_handles(hs, 0, true), -1);
    e[0].set();
    e[1].set();
    EXPECT_EQ(cl::wait_for_handles(hs, cl::infinite_ms, true), 0);
    EXPECT_EQ(cl::wait_objects(hs, 0, false), 0);
    EXPECT_EQ(cl::wait_for_handles({}, 0, false), -1);
}

TEST(wait_for_handles, a_timed_wait_ends_when_the_clock_passes_it)
{
    // -5 is a value the wait is not expected to return, so it marks a waiter that is still
    // blocked.
    nt::fake_clock clock;
    cl::event e;
    std::atomic<int> result{-5};
    std::thread waiter([&] { result = cl::wait_for_handles({e.handle()}, 300000, false); });
    // The clock may move only once the waiter is registered; a wait that began after the advance
    // would count its 300000 ms from the later time and outlast the test.
    nt::await_timed_waiters(1);
    clock.advance_ms(299999);
    EXPECT_EQ(result.load(), -5);
    clock.advance_ms(1);
    waiter.join();
    EXPECT_EQ(result.load(), -1);
}

TEST(wait_for_handles, more_than_64_are_refused_with_one_trace_line)
{
    nt::fake_clock clock;
    capture_sink sink;
    cl::tracer_add(&cl::error_tracer, &sink);
    std::vector<std::unique_ptr<cl::event>> events;
    std::vector<void*> hs;
    for (int i = 0; i < 65; ++i) {
        events.push_back(std::make_unique<cl::event>());
        events.back()->set();   // even signalled objects are not waited for
        hs.push_back(events.back()->handle());
    }
    // Both calls are refused, yet the sink must hold a single line at the end, so the second
    // refusal has to be silent.
    for (int call = 0; call < 2; ++call) {
        std::atomic<int> result{-5};
        std::thread waiter([&] { result = cl::wait_for_handles(hs, 1000, false); });
        nt::await_timed_waiters(1);   // it sleeps 100 ms instead
        clock.advance_ms(99);
        EXPECT_EQ(result.load(), -5);
        clock.advance_ms(1);
        waiter.join();
        // The refusal ends after 100 ms of the fake clock, not the 1000 ms asked for, and looks
        // like a time-out to the caller.
        EXPECT_EQ(result.load(), -1);
    }
    cl::tracer_remove(&cl::error_tracer, &sink);
    EXPECT_EQ(sink.text, "waiting for 65 objects; max allowed is 64!\n");
}

}  // namespace
