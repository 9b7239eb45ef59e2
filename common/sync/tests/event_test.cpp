// event_test.cpp: the event of both builds keeps its state across polls and
// waits on the stand-in's clock.
#include "common/sync/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"

namespace {

// Until one thread waits, with or without a time-out.
void await_one_waiter()
{
    while (nt::timed_waiters() + nt::untimed_waiters() < 1)
        std::this_thread::yield();
}

TEST(event, keeps_its_state_across_polls)
{
    cl::event e;
    EXPECT_FALSE(e.wait_ms(0));
    e.set();
    EXPECT_TRUE(e.wait_ms(0));
    EXPECT_TRUE(e.wait_ms(0));   // waiting does not clear a notification event
    EXPECT_TRUE(e.is_signalled());
    e.reset();
    EXPECT_FALSE(e.wait_ms(0));
}

TEST(event, infinite_wait_ends_at_set_and_timed_wait_at_its_time)
{
    nt::fake_clock clock;
    cl::event e;
    bool timed_out = true;
    std::thread timed([&] { timed_out = !e.wait_ms(5000); });
    nt::await_timed_waiters(1);
    clock.advance_ms(5000);
    timed.join();
    EXPECT_TRUE(timed_out);

    // 0xFFFFFFFF ms is no time-out at all, not one of about 49.7 days: the
    // waiter waits without a deadline, and a clock moved 100 days on does
    // not end it. One millisecond less is a (long) timed wait.
    constexpr int64_t hundred_days = int64_t(100) * 24 * 3600 * 1000;
    std::atomic<int> got{-1};
    std::thread forever([&] { got = e.wait_ms(cl::infinite_ms) ? 1 : 0; });
    await_one_waiter();
    EXPECT_EQ(nt::untimed_waiters(), 1u);
    EXPECT_EQ(nt::timed_waiters(), 0u);
    clock.advance_ms(hundred_days);
    EXPECT_EQ(nt::untimed_waiters(), 1u);
    EXPECT_EQ(got.load(), -1);
    e.set();
    forever.join();
    EXPECT_EQ(got.load(), 1);
    EXPECT_EQ(e.wait(), 0u);

    e.reset();
    std::thread longest([&] { got = e.wait_ms(cl::infinite_ms - 1) ? 1 : 0; });
    nt::await_timed_waiters(1);
    clock.advance_ms(hundred_days);
    longest.join();
    EXPECT_EQ(got.load(), 0);

    // The wait without an argument is endless too.
    std::thread plain([&] { got = int(e.wait()); });
    await_one_waiter();
    EXPECT_EQ(nt::untimed_waiters(), 1u);
    EXPECT_EQ(nt::timed_waiters(), 0u);
    e.set();
    plain.join();
    EXPECT_EQ(got.load(), 0);
}

#if !KORVALUNE_KERNEL
TEST(event, a_named_event_is_shared_within_the_process)
{
    cl::event a(u"cl event test"), b(u"cl event test");
    EXPECT_TRUE(a.is_created());
    EXPECT_NE(a.handle(), b.handle());
    b.set();
    EXPECT_TRUE(a.is_signalled());
    EXPECT_TRUE(a.create());   // has a handle already: nothing changes
}
#endif

}  // namespace
