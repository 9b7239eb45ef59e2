// event_test.cpp: an event shared as an eventfd: either side's set and reset
// reach the other, the kernel's waits end on a set by the other side, ignore
// a set that was taken back, and time out on the fake clock; referencing a
// user handle hands the eventfd with the reply.
#include "platform/shared/event_object.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/nt/clock.h"
#include "platform/shared/event_watch.h"
#include "platform/shared/protocol.h"

namespace {

TEST(shared_event, both_sides_see_one_state)
{
    auto e = shared::event_object::create();
    ASSERT_TRUE(e);
    const int user = dup(e->fd());   // the process's copy, as the reply hands it
    EXPECT_FALSE(e->is_set());
    e->set();
    EXPECT_TRUE(shared::event_fd_is_set(user));
    e->set();   // twice set is still one set
    shared::event_fd_reset(user);
    EXPECT_FALSE(e->is_set());
    shared::event_fd_set(user);
    EXPECT_TRUE(e->is_set());
    int64_t poll = 0;
    EXPECT_EQ(e->wait(&poll), nt::status::success);
    e->reset();
    EXPECT_FALSE(shared::event_fd_is_set(user));
    EXPECT_EQ(e->wait(&poll), nt::status::timeout);
    close(user);
}

TEST(shared_event, a_wait_ends_on_the_other_sides_set)
{
    auto e = shared::event_object::create();
    ASSERT_TRUE(e);
    const int user = dup(e->fd());
    nt::status got = nt::status::unsuccessful;
    std::thread waiter([&] { got = e->wait(nullptr); });
    shared::event_fd_set(user);
    waiter.join();
    EXPECT_EQ(got, nt::status::success);
    close(user);
}

TEST(shared_event, the_dispatcher_object_follows_the_other_side)
{
    auto e = shared::event_object::create();
    ASSERT_TRUE(e);
    const int user = dup(e->fd());
    shared::event_fd_set(user);
    EXPECT_EQ(nt::wait_for_single_object(e->dispatcher_object(), nullptr), nt::status::success);
    close(user);
}

TEST(shared_event, several_watches_follow_one_event)
{
    auto e = shared::event_object::create();
    ASSERT_TRUE(e);
    nt::kevent second;
    nt::initialize_event(&second, nt::event_type::notification, false);
    const uint64_t id = shared::watch_event(e->fd(), &second, nullptr);
    ASSERT_NE(id, 0u);
    e->set();
    EXPECT_EQ(nt::wait_for_single_object(&second, nullptr), nt::status::success);
    EXPECT_EQ(nt::wait_for_single_object(e->dispatcher_object(), nullptr), nt::status::success);
    shared::unwatch_event(id);
}

TEST(shared_event, timed_waits_end_on_the_fake_clock_and_skip_a_withdrawn_set)
{
    nt::fake_clock clock;
    auto e = shared::event_object::create();
    ASSERT_TRUE(e);
    const int user = dup(e->fd());
    // Set and reset again by the other side: the mirror may show the set for
    // a moment, the wait must not take it.
    shared::event_fd_set(user);
    shared::event_fd_reset(user);
    nt::status got = nt::status::success;
    std::thread waiter([&] {
        int64_t t = nt::relative_ms(100);
        got = e->wait(&t);
    });
    nt::await_timed_waiters(1);
    clock.advance_ms(100);
    waiter.join();
    EXPECT_EQ(got, nt::status::timeout);
    close(user);
}

TEST(shared_event, referencing_a_handle_hands_the_event_over)
{
    for (uint64_t bad : {uint64_t(0), ~uint64_t(0)}) {
        nt::irp r;
        std::shared_ptr<shared::event_object> e;
        EXPECT_EQ(shared::reference_event_by_handle(bad, &r, e), nt::status::invalid_handle) << bad;
        EXPECT_FALSE(e);
        EXPECT_TRUE(r.descriptors.empty());
    }
    nt::irp r;
    std::shared_ptr<shared::event_object> e;
    ASSERT_EQ(shared::reference_event_by_handle(0x44, &r, e), nt::status::success);
    ASSERT_TRUE(e);
    ASSERT_EQ(r.descriptors.size(), 1u);
    EXPECT_EQ(r.descriptors[0].tag, shared::tag_event);
    e->set();
    EXPECT_TRUE(shared::event_fd_is_set(r.descriptors[0].fd));
    close(r.descriptors[0].fd);
}

}  // namespace
