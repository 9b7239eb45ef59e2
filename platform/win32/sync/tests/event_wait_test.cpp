// event_wait_test.cpp: Win32 events (manual and automatic reset, named within
// the process) and the waits on one or several handles, on the fake clock.
#include "platform/win32/sync/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace {

TEST(event, manual_reset_stays_set_and_auto_reset_wakes_one_wait)
{
    // Waits with 0 ms only poll, so each one shows the state as it is at that moment and whether
    // the wait before it consumed the signal. No clock is involved.
    win::handle manual = win::create_event(nullptr, true, false, nullptr);
    win::handle automatic = win::create_event(nullptr, false, true, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(win::wait_for_single_object(manual, 0), win::wait_timeout);
    EXPECT_TRUE(win::set_event(manual));
    EXPECT_EQ(win::wait_for_single_object(manual, 0), win::wait_object_0);
    // The second wait passes as well because a wait leaves a manual reset event set. The automatic
    // one below passes once and then times out, since its first wait took the signal.
    EXPECT_EQ(win::wait_for_single_object(manual, 0), win::wait_object_0);
    EXPECT_EQ(win::wait_for_single_object(automatic, 0), win::wait_object_0);   // created set
    EXPECT_EQ(win::wait_for_single_object(automatic, 0), win::wait_timeout);
    EXPECT_TRUE(win::reset_event(manual));
    EXPECT_EQ(win::wait_for_single_object(manual, 0), win::wait_timeout);
    EXPECT_TRUE(win::close_handle(manual));
    EXPECT_TRUE(win::close_handle(automatic));
}

TEST(event, a_name_gives_the_same_event_while_a_handle_holds_it)
{
    win::handle a = win::create_event(nullptr, true, false, u"Korvalune test event");
    // The last error is the only sign that tells a new event from one that existed, so it has to
    // be read before any other call can overwrite it.
    EXPECT_EQ(win::get_last_error(), win::error_success);
    win::handle b = win::create_event(nullptr, false, true, u"Korvalune test event");
    EXPECT_EQ(win::get_last_error(), win::error_already_exists);
    win::handle c = win::open_event(win::event_all_access, false, u"Korvalune test event");
    ASSERT_NE(c, nullptr);
    EXPECT_NE(a, b);
    // The second create kept the first one's manual reset and state.
    EXPECT_EQ(win::wait_for_single_object(b, 0), win::wait_timeout);
    // Set through c and seen through a and b: three handles, one event. Had the second create's
    // automatic reset been applied, the wait on a would have used up the signal and the one on b
    // would time out.
    win::set_event(c);
    EXPECT_EQ(win::wait_for_single_object(a, 0), win::wait_object_0);
    EXPECT_EQ(win::wait_for_single_object(b, 0), win::wait_object_0);
    // Names compare with case.
    EXPECT_EQ(win::open_event(win::synchronize, false, u"korvalune test event"), nullptr);
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);
    // The name lasts as long as any of the three handles is open, so all of them must be closed
    // before the create below can start afresh.
    win::close_handle(a);
    win::close_handle(b);
    win::close_handle(c);
    // Gone with its last handle: a new create makes a new, unsignalled event.
    win::handle d = win::create_event(nullptr, true, false, u"Korvalune test event");
    EXPECT_EQ(win::get_last_error(), win::error_success);
    EXPECT_EQ(win::wait_for_single_object(d, 0), win::wait_timeout);
    win::close_handle(d);
}

TEST(handle, closed_or_made_up_handles_fail_with_invalid_handle)
{
    win::handle h = win::create_event(nullptr, true, false, nullptr);
    // No handle is created between this close and the loop, so this test cannot have given the
    // value of h out again.
    win::close_handle(h);
    struct row { win::handle h; };
    // A closed handle, null, the invalid value, a small number, and one whose set bit lies above
    // the low 32: a lookup that cut it to 32 bits would see 0.
    const row rows[] = {{h}, {nullptr}, {win::invalid_handle_value}, {reinterpret_cast<win::handle>(7)},
                        {reinterpret_cast<win::handle>(uintptr_t(1) << 40)}};
    for (const row& r : rows) {
        // Cleared for each row, so that the error read below comes from this set_event and is not
        // left over from the row before.
        win::set_last_error(0);
        EXPECT_FALSE(win::set_event(r.h)) << r.h;
        EXPECT_EQ(win::get_last_error(), win::error_invalid_handle) << r.h;
        EXPECT_EQ(win::wait_for_single_object(r.h, 0), win::wait_failed) << r.h;
        EXPECT_FALSE(win::close_handle(r.h)) << r.h;
    }
}

TEST(wait, multiple_any_all_and_the_limit_of_64)
{
    std::vector<win::handle> hs;
    // One event more than a single wait accepts, so the same array serves the allowed count of 64
    // and the refused count of 65.
    for (int i = 0; i < 65; ++i)
        hs.push_back(win::create_event(nullptr, true, false, nullptr));
    win::set_event(hs[5]);
    win::set_event(hs[9]);
    // With 5 and 9 both set, the result carries the lowest index. The events are manual reset, so
    // 5 stays set for the waits that follow.
    EXPECT_EQ(win::wait_for_multiple_objects(64, hs.data(), false, 0), win::wait_object_0 + 5);
    // The two handles from &hs[5] are 5 and 6. Only 5 is set, so a wait for all of them times out
    // until 6 is set too.
    EXPECT_EQ(win::wait_for_multiple_objects(2, &hs[5], true, 0), win::wait_timeout);
    win::set_event(hs[6]);
    EXPECT_EQ(win::wait_for_multiple_objects(2, &hs[5], true, 0), win::wait_object_0);
    // Refused for its count alone: hs[5] is still set and would otherwise satisfy the wait at
    // once. A count of 0 fails in the same way.
    EXPECT_EQ(win::wait_for_multiple_objects(65, hs.data(), false, 0), win::wait_failed);
    EXPECT_EQ(win::get_last_error(), win::error_invalid_parameter);
    EXPECT_EQ(win::wait_for_multiple_objects(0, hs.data(), false, 0), win::wait_failed);
    for (win::handle h : hs)
        win::close_handle(h);
}

TEST(wait, time_outs_and_sleep_follow_the_fake_clock)
{
    nt::fake_clock clock;
    win::handle e = win::create_event(nullptr, false, false, nullptr);
    // A marker that no wait here returns; while it is still there, the waiter has not stored a
    // result.
    std::atomic<uint32_t> result{0xDEAD};
    std::thread waiter([&] { result = win::wait_for_single_object(e, 300000); });
    // The waiter must be registered before the clock moves. If it began later, its 300000 ms would
    // count from the advanced time, the steps below would not reach its deadline and the join
    // would hang.
    nt::await_timed_waiters(1);
    clock.advance_ms(299999);
    EXPECT_EQ(result.load(), 0xDEADu);
    // 299999 + 1 reaches the deadline exactly, so the wait ends on its last millisecond and not
    // before.
    clock.advance_ms(1);
    waiter.join();
    EXPECT_EQ(result.load(), win::wait_timeout);

    std::atomic<bool> slept{false};
    std::thread sleeper([&] {
        win::sleep(1000);
        slept = true;
    });
    nt::await_timed_waiters(1);
    EXPECT_FALSE(slept.load());
    clock.advance_ms(1000);
    sleeper.join();
    EXPECT_TRUE(slept.load());

    // An infinite wait has no deadline at all (not one of about 49.7 days):
    // it waits untimed, a clock moved 100 days on does not end it, and a set
    // does.
    result = 0xDEAD;
    std::thread forever([&] { result = win::wait_for_single_object(e, win::infinite); });
    // Counts both kinds of waiter, because awaiting a timed one would never finish if the wait is
    // untimed as it should be. The checks below then tell which kind it was.
    while (nt::timed_waiters() + nt::untimed_waiters() < 1)
        std::this_thread::yield();
    EXPECT_EQ(nt::untimed_waiters(), 1u);
    EXPECT_EQ(nt::timed_waiters(), 0u);
    // 100 days are 8,640,000,000 ms, more than 32 bits hold, hence the 64-bit factor at the start
    // of the product.
    clock.advance_ms(int64_t(100) * 24 * 3600 * 1000);
    EXPECT_EQ(nt::untimed_waiters(), 1u);
    EXPECT_EQ(result.load(), 0xDEADu);
    win::set_event(e);
    forever.join();
    EXPECT_EQ(result.load(), win::wait_object_0);
    win::close_handle(e);
}

}  // namespace
