// shares_event_test.cpp: the driver's hold on a program's event: nothing
// happens while none is held; with one held, sets and waits follow the
// shared state, timed waits end on the fake clock, and the dispatcher event
// for waits on several objects follows it until the reference is dropped.
#include "driver/control/sh_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/nt/clock.h"
#include "platform/shared/event_watch.h"

namespace {

TEST(sh_event, without_an_event_nothing_happens)
{
    cl::sh_event e;
    EXPECT_TRUE(e.set());
    EXPECT_FALSE(e.wait_ms(0));
    EXPECT_FALSE(e.wait_ms(0xFFFFFFFF));   // returns at once: there is nothing to wait for
    EXPECT_NE(e.wait(), 0u);
    EXPECT_EQ(e.handle(), nullptr);
    EXPECT_FALSE(e.holds_event());
}

TEST(sh_event, waits_follow_the_held_event)
{
    nt::fake_clock clock;
    cl::sh_event e;
    auto object = shared::event_object::create();
    ASSERT_TRUE(object);
    const int program = dup(object->fd());
    e.hold(object);
    object.reset();   // the hold keeps it
    EXPECT_FALSE(e.wait_ms(0));

    bool timed_out_result = true;
    std::thread waiter([&] { timed_out_result = e.wait_ms(200); });
    nt::await_timed_waiters(1);
    clock.advance_ms(200);
    waiter.join();
    EXPECT_FALSE(timed_out_result);

    bool woken = false;
    std::thread forever([&] { woken = e.wait_ms(0xFFFFFFFF); });
    shared::event_fd_set(program);   // the program sets it
    forever.join();
    EXPECT_TRUE(woken);
    ASSERT_NE(e.handle(), nullptr);
    EXPECT_EQ(nt::wait_for_single_object(e.handle(), nullptr), nt::status::success);
    EXPECT_EQ(e.wait(), 0u);

    e.reset();
    EXPECT_FALSE(shared::event_fd_is_set(program));
    e.set();
    EXPECT_TRUE(shared::event_fd_is_set(program));
    e.release_reference();
    EXPECT_EQ(e.handle(), nullptr);
    EXPECT_FALSE(e.wait_ms(0));
    close(program);
}

}  // namespace
