// dispatcher_test.cpp: events, waits on one and several objects, time-outs on
// the fake clock, system threads.
#include "platform/nt/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/nt/clock.h"
#include "platform/nt/debug.h"
#include "platform/nt/irql.h"

namespace {

TEST(event, notification_stays_signalled_and_synchronization_clears)
{
    nt::kevent n, s;
    nt::initialize_event(&n, nt::event_type::notification, false);
    nt::initialize_event(&s, nt::event_type::synchronization, false);
    int64_t poll = 0;
    EXPECT_EQ(nt::wait_for_single_object(&n, &poll), nt::status::timeout);
    nt::set_event(&n);
    nt::set_event(&s);
    EXPECT_EQ(nt::wait_for_single_object(&n, &poll), nt::status::success);
    EXPECT_EQ(nt::wait_for_single_object(&n, &poll), nt::status::success);
    EXPECT_EQ(nt::wait_for_single_object(&s, &poll), nt::status::success);
    EXPECT_EQ(nt::wait_for_single_object(&s, &poll), nt::status::timeout);
    EXPECT_EQ(nt::reset_event(&n), 1);
    EXPECT_EQ(nt::read_state_event(&n), 0);
}

TEST(wait, any_names_the_first_signalled_and_all_needs_every_one)
{
    nt::kevent e[3];
    for (auto& x : e)
        nt::initialize_event(&x, nt::event_type::notification, false);
    void* objs[3] = {&e[0], &e[1], &e[2]};
    int64_t poll = 0;
    nt::set_event(&e[2]);
    EXPECT_EQ(nt::wait_for_multiple_objects(3, objs, nt::wait_type::any, &poll), nt::status(2));
    EXPECT_EQ(nt::wait_for_multiple_objects(3, objs, nt::wait_type::all, &poll), nt::status::timeout);
    nt::set_event(&e[0]);
    nt::set_event(&e[1]);
    EXPECT_EQ(nt::wait_for_multiple_objects(3, objs, nt::wait_type::all, &poll), nt::status::wait_0);
}

TEST(wait, time_out_ends_only_when_the_fake_clock_passes_it)
{
    nt::fake_clock clock;
    nt::kevent e;
    nt::initialize_event(&e, nt::event_type::notification, false);
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        int64_t t = nt::relative_ms(300000);
        result = int(nt::wait_for_single_object(&e, &t));
    });
    nt::await_timed_waiters(1);
    clock.advance_ms(299999);
    // The waiter cannot have timed out yet: one unit of time is left.
    EXPECT_EQ(result.load(), -1);
    clock.advance_ms(1);
    waiter.join();
    EXPECT_EQ(result.load(), int(nt::status::timeout));
}

// A wait without a time-out has no deadline at all: its waiter is counted
// as untimed, and moving the clock far past any 32-bit millisecond count
// (about 49.7 days) does not end it; only the signal does.
TEST(wait, signal_ends_an_infinite_wait)
{
    nt::fake_clock clock;
    nt::kevent e;
    nt::initialize_event(&e, nt::event_type::synchronization, false);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = int(nt::wait_for_single_object(&e, nullptr)); });
    while (nt::timed_waiters() + nt::untimed_waiters() < 1)
        std::this_thread::yield();
    EXPECT_EQ(nt::untimed_waiters(), 1u);
    EXPECT_EQ(nt::timed_waiters(), 0u);
    clock.advance_ms(int64_t(100) * 24 * 3600 * 1000);   // 100 days
    EXPECT_EQ(nt::untimed_waiters(), 1u);
    EXPECT_EQ(result.load(), -1);
    nt::set_event(&e);
    waiter.join();
    EXPECT_EQ(result.load(), int(nt::status::success));
    EXPECT_EQ(nt::read_state_event(&e), 0);
    EXPECT_EQ(nt::untimed_waiters(), 0u);
}

TEST(wait, more_than_64_objects_stop_the_system)
{
    EXPECT_EXIT(
        {
            nt::kevent e;
            nt::initialize_event(&e, nt::event_type::notification, true);
            void* objs[65];
            for (auto& o : objs)
                o = &e;
            int64_t poll = 0;
            nt::wait_for_multiple_objects(65, objs, nt::wait_type::any, &poll);
        },
        testing::ExitedWithCode(3), "STOP: 0x0000000C");
}

TEST(wait, blocking_at_dispatch_level_stops_the_system)
{
    EXPECT_EXIT(
        {
            nt::kevent e;
            nt::initialize_event(&e, nt::event_type::notification, true);
            nt::raise_to_dispatch();
            nt::wait_for_single_object(&e, nullptr);
        },
        testing::ExitedWithCode(3), "STOP: 0x0000000A");
}

TEST(thread, object_is_signalled_at_exit_and_keeps_its_priority)
{
    std::atomic<bool> ran{false};
    nt::kthread* t = nullptr;
    ASSERT_EQ(nt::create_system_thread(
                  [&] {
                      ran = true;
                      nt::terminate_system_thread(nt::status::success);
                  },
                  &t),
              nt::status::success);
    EXPECT_EQ(nt::set_priority_thread(t, 22), 8);
    EXPECT_EQ(nt::wait_for_single_object(nt::thread_object(t), nullptr), nt::status::success);
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(nt::query_priority_thread(t), 22);
    nt::dereference_thread(t);
}

TEST(delay, relative_delay_follows_the_fake_clock)
{
    nt::fake_clock clock;
    std::atomic<bool> done{false};
    std::thread sleeper([&] {
        nt::delay_execution(nt::relative_ms(1000));
        done = true;
    });
    nt::await_timed_waiters(1);
    clock.advance_ms(999);
    EXPECT_FALSE(done.load());
    clock.advance_ms(1);
    sleeper.join();
    EXPECT_TRUE(done.load());
}

}  // namespace
