// dispatcher_test.cpp: events, waits on one and several objects, time-outs on
// the fake clock, system threads.
#include "platform/nt/dispatcher.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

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

// Setting an object wakes the threads that wait on it and no others: an
// idle machine has many threads blocked on objects of their own, and a
// timer that sets its event every few milliseconds must not wake them all.
TEST(wait, setting_an_object_wakes_only_its_waiters)
{
    constexpr int idle_threads = 6;
    nt::kevent own[idle_threads], busy, seen;
    for (auto& e : own)
        nt::initialize_event(&e, nt::event_type::notification, false);
    nt::initialize_event(&busy, nt::event_type::synchronization, false);
    nt::initialize_event(&seen, nt::event_type::synchronization, false);
    std::vector<std::thread> idle;
    std::atomic<int> ended{0};
    for (int i = 0; i < idle_threads; ++i)
        idle.emplace_back([&, i] {
            // Half wait without a time-out, half with a long one; one of them
            // waits on two objects of its own.
            int64_t long_wait = nt::relative_ms(3'600'000);
            if (i == 0) {
                nt::kevent other;
                nt::initialize_event(&other, nt::event_type::notification, false);
                void* objs[2] = {&other, &own[i]};
                EXPECT_EQ(nt::wait_for_multiple_objects(2, objs, nt::wait_type::any, nullptr), nt::status(1));
            } else {
                EXPECT_EQ(nt::wait_for_single_object(&own[i], i % 2 ? &long_wait : nullptr), nt::status::success);
            }
            ++ended;
        });
    // A worker that waits on the busy event and answers each set.
    std::thread worker([&] {
        for (int n = 0; n < 50; ++n) {
            nt::wait_for_single_object(&busy, nullptr);
            nt::set_event(&seen);
        }
    });
    auto blocked = [] { return nt::timed_waiters() + nt::untimed_waiters(); };
    while (blocked() < uint32_t(idle_threads) + 1)
        std::this_thread::yield();
    const uint64_t before = nt::wakes_in_vain();
    for (int n = 0; n < 50; ++n) {
        nt::set_event(&busy);
        nt::wait_for_single_object(&seen, nullptr);
    }
    worker.join();
    EXPECT_EQ(nt::wakes_in_vain() - before, 0u);
    EXPECT_EQ(ended.load(), 0);
    for (auto& e : own)
        nt::set_event(&e);
    for (auto& t : idle)
        t.join();
    EXPECT_EQ(ended.load(), idle_threads);
}

// Every waiter of a notification event wakes when it is set; of a
// synchronization event exactly one does per set.
TEST(wait, notification_wakes_all_its_waiters_and_synchronization_one)
{
    nt::kevent n, s;
    nt::initialize_event(&n, nt::event_type::notification, false);
    nt::initialize_event(&s, nt::event_type::synchronization, false);
    std::atomic<int> through_n{0}, through_s{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            nt::wait_for_single_object(&n, nullptr);
            ++through_n;
        });
        waiters.emplace_back([&] {
            nt::wait_for_single_object(&s, nullptr);
            ++through_s;
        });
    }
    while (nt::untimed_waiters() < 8)
        std::this_thread::yield();
    nt::set_event(&n);
    while (through_n.load() < 4)
        std::this_thread::yield();
    // Each set lets one waiter through; the others wait on (a set while the
    // event is still signalled would be lost, so the next waits for it).
    for (int i = 1; i <= 4; ++i) {
        nt::set_event(&s);
        while (through_s.load() < i)
            std::this_thread::yield();
        EXPECT_EQ(through_s.load(), i);
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(nt::read_state_event(&s), 0);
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

// Whether this process may make a thread more urgent than nice 0 (a probe
// thread tries it on itself and ends).
bool may_raise_priorities()
{
    bool granted = false;
    std::thread probe([&] { granted = ::setpriority(PRIO_PROCESS, 0, -1) == 0; });
    probe.join();
    return granted;
}

// A system thread's priority reaches the host's scheduler as niceness,
// whether it is set before the thread ran, from another thread while it
// runs, or by the thread itself.
TEST(thread, a_priority_is_given_to_the_host_as_niceness)
{
    if (!may_raise_priorities())
        GTEST_SKIP() << "the host may not raise a thread's priority here";
    struct row {
        int32_t priority;
        int nice;
    };
    const row rows[] = {{31, -20}, {22, -14}, {12, -4}, {9, -1}, {8, 0}, {4, 4}, {1, 7}};
    for (const row& r : rows) {
        nt::kevent go, done;
        nt::initialize_event(&go, nt::event_type::notification, false);
        nt::initialize_event(&done, nt::event_type::notification, false);
        std::atomic<pid_t> id{0};
        std::atomic<int> at_start{99}, own{99};
        nt::kthread* t = nullptr;
        ASSERT_EQ(nt::create_system_thread(
                      [&] {
                          at_start = ::getpriority(PRIO_PROCESS, 0);
                          id = ::gettid();
                          nt::wait_for_single_object(&go, nullptr);
                          nt::set_priority_thread(nt::current_thread(), r.priority);
                          own = ::getpriority(PRIO_PROCESS, 0);
                          nt::set_event(&done);
                      },
                      &t),
                  nt::status::success);
        // From outside while it runs: it has its id once it reported it.
        while (id.load() == 0)
            std::this_thread::yield();
        nt::set_priority_thread(t, r.priority);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(id.load())), r.nice) << r.priority;
        nt::set_priority_thread(t, 8);
        EXPECT_EQ(::getpriority(PRIO_PROCESS, id_t(id.load())), 0) << r.priority;
        nt::set_event(&go);
        nt::wait_for_single_object(&done, nullptr);
        EXPECT_EQ(own.load(), r.nice) << r.priority;
        EXPECT_EQ(at_start.load(), 0);
        nt::wait_for_single_object(nt::thread_object(t), nullptr);
        nt::dereference_thread(t);
    }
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
