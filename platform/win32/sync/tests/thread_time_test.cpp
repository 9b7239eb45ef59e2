// thread_time_test.cpp: Win32 threads (suspended start, resume, ending before
// the start, exit codes, priorities) and the clocks and calendar conversions.
#include "platform/win32/sync/thread.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/nt/clock.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace {

// A start routine is a plain function pointer and cannot capture, so it reports through these
// globals. Tests that check runs set it to 0 first.
std::atomic<int> runs{0};
std::atomic<uint32_t> seen_id{0};

// Returns its parameter as the exit code, so the test picks the code when it creates the thread:
// 42 goes in and 42 is read back.
uint32_t count_run(void* parameter)
{
    ++runs;
    seen_id = win::get_current_thread_id();
    return uint32_t(reinterpret_cast<uintptr_t>(parameter));
}

TEST(thread, suspended_thread_runs_after_resume_and_leaves_its_exit_code)
{
    runs = 0;
    uint32_t id = 0;
    win::handle t = win::create_thread(nullptr, 0x40000, count_run, reinterpret_cast<void*>(42),
                                       win::create_suspended | win::stack_size_param_is_a_reservation, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(win::get_thread_id(t), id);
    uint32_t code = 0;
    EXPECT_TRUE(win::get_exit_code_thread(t, &code));
    // Still at its start gate, the thread reports still_active, its handle is not signalled and
    // the routine has not counted a run.
    EXPECT_EQ(code, win::still_active);
    EXPECT_EQ(win::wait_for_single_object(t, 0), win::wait_timeout);
    EXPECT_EQ(runs.load(), 0);
    // Resume returns the count from before the call: 1 here, which drops to 0 and opens the gate.
    EXPECT_EQ(win::resume_thread(t), 1u);
    // This wait has to come before the checks below; runs, seen_id and the exit code are settled
    // only once the thread has ended.
    EXPECT_EQ(win::wait_for_single_object(t, win::infinite), win::wait_object_0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(seen_id.load(), id);
    EXPECT_TRUE(win::get_exit_code_thread(t, &code));
    EXPECT_EQ(code, 42u);
    // The count is 0 already and is not taken below that, so resuming an ended thread returns 0
    // and changes nothing.
    EXPECT_EQ(win::resume_thread(t), 0u);
    EXPECT_TRUE(win::close_handle(t));
}

TEST(thread, ended_before_it_ran_it_never_runs)
{
    runs = 0;
    win::handle t = win::create_thread(nullptr, 0, count_run, nullptr, win::create_suspended, nullptr);
    ASSERT_NE(t, nullptr);
    // The thread is suspended, so it is surely still at the gate. Terminating marks it ended with
    // code 7 and wakes it, and it leaves without calling count_run although its suspend count is
    // still 1.
    EXPECT_TRUE(win::terminate_thread(t, 7));
    EXPECT_EQ(win::wait_for_single_object(t, win::infinite), win::wait_object_0);
    uint32_t code = 0;
    win::get_exit_code_thread(t, &code);
    EXPECT_EQ(code, 7u);
    // Takes the count from 1 to 0 after the end. The routine must not start even now, which the
    // unchanged runs shows.
    win::resume_thread(t);
    EXPECT_EQ(runs.load(), 0);
    EXPECT_TRUE(win::terminate_thread(t, 9));   // ended already: nothing changes
    win::get_exit_code_thread(t, &code);
    EXPECT_EQ(code, 7u);
    win::close_handle(t);
}

// Two events for a handshake: the thread sets entered once its routine runs, and the test sets
// leave to let it finish. The pair lives on the test's stack, so the test must outwait the thread.
struct gate_pair {
    win::handle entered;
    win::handle leave;
};

uint32_t wait_at_gate(void* parameter)
{
    auto* g = static_cast<gate_pair*>(parameter);
    win::set_event(g->entered);
    win::wait_for_single_object(g->leave, win::infinite);
    return 0;
}

TEST(thread, running_thread_cannot_be_ended_from_outside)
{
    gate_pair g{win::create_event(nullptr, true, false, nullptr), win::create_event(nullptr, true, false, nullptr)};
    win::handle t = win::create_thread(nullptr, 0, wait_at_gate, &g, 0, nullptr);
    // Without this wait the thread might still be at its gate, where terminate_thread succeeds;
    // entered proves that the routine has begun.
    win::wait_for_single_object(g.entered, win::infinite);
    EXPECT_FALSE(win::terminate_thread(t, 1));
    EXPECT_EQ(win::get_last_error(), win::error_not_supported);
    // Must come before the wait on t, which would otherwise never end. The events are closed only
    // after that wait, as the thread uses leave until then.
    win::set_event(g.leave);
    EXPECT_EQ(win::wait_for_single_object(t, win::infinite), win::wait_object_0);
    for (win::handle h : {t, g.entered, g.leave})
        win::close_handle(h);
}

TEST(thread, priorities_are_recorded)
{
    EXPECT_EQ(win::get_thread_priority(win::get_current_thread()), win::thread_priority_normal);
    // Kept as an offset from the kernel's normal 8: time critical is stored as 8 + 15 = 23 and
    // read back as 23 - 8 = 15.
    EXPECT_TRUE(win::set_thread_priority(win::get_current_thread(), win::thread_priority_time_critical));
    EXPECT_EQ(win::get_thread_priority(win::get_current_thread()), win::thread_priority_time_critical);
    // The pseudo handle means the thread that runs the tests, so its priority is put back for the
    // tests that follow.
    win::set_thread_priority(win::get_current_thread(), win::thread_priority_normal);
    EXPECT_EQ(win::get_thread_priority(nullptr), win::thread_priority_error_return);
}

TEST(clock, tick_count_and_performance_counter_follow_the_fake_clock)
{
    nt::fake_clock clock;
    uint64_t t0 = win::get_tick_count64();
    int64_t c0 = 0, freq = 0;
    EXPECT_TRUE(win::query_performance_counter(&c0));
    EXPECT_TRUE(win::query_performance_frequency(&freq));
    EXPECT_EQ(freq, 10'000'000);
    // 300000 ms are exactly 19200 ticks of 15.625 ms, so the tick count shows the advance without
    // a remainder.
    clock.advance_ms(300000);
    EXPECT_EQ(win::get_tick_count64() - t0, 300000u);
    int64_t c1 = 0;
    win::query_performance_counter(&c1);
    // The counter runs in units of 100 ns, 10,000 to the millisecond. The product is
    // 3,000,000,000, too large for a 32-bit int, hence the LL.
    EXPECT_EQ(c1 - c0, 300000LL * 10'000);
    // Whole clock ticks only: 15.625 ms each.
    clock.advance_ms(15);
    EXPECT_EQ(win::get_tick_count64() - t0, 300000u);
    clock.advance_ms(1);
    // 15 ms fall short of a tick, but 16 ms complete one: 19201 ticks are 300015.625 ms, reported
    // as 300015.
    EXPECT_EQ(win::get_tick_count64() - t0, 300015u);
    EXPECT_EQ(win::get_tick_count(), uint32_t(win::get_tick_count64()));
}

TEST(clock, system_and_local_time_of_the_fake_clock)
{
    nt::fake_clock clock;   // 2026-01-01 00:00:00 UTC, a Thursday
    // 330 minutes put local time 5 hours 30 ahead, so midnight UTC reads as 05:30 of the same day.
    clock.set_local_offset_minutes(330);
    win::systemtime utc, local;
    win::get_system_time(&utc);
    win::get_local_time(&local);
    EXPECT_EQ(utc.year, 2026);
    EXPECT_EQ(utc.month, 1);
    EXPECT_EQ(utc.day, 1);
    EXPECT_EQ(utc.day_of_week, 4);
    EXPECT_EQ(utc.hour, 0);
    EXPECT_EQ(local.hour, 5);
    EXPECT_EQ(local.minute, 30);
    win::filetime ft, lft, back;
    win::get_system_time_as_file_time(&ft);
    EXPECT_EQ(win::file_time_value(ft), nt::fake_clock::default_start);
    win::file_time_to_local_file_time(&ft, &lft);
    win::local_file_time_to_file_time(&lft, &back);
    // File times count 100 ns units, so the offset is 330 * 60 seconds times 10,000,000.
    EXPECT_EQ(win::file_time_value(lft) - win::file_time_value(ft), 330LL * 60 * 10'000'000);
    EXPECT_EQ(win::file_time_value(back), win::file_time_value(ft));
}

TEST(calendar, file_time_and_system_time_round_trip)
{
    struct row { uint16_t y, mo, d, h, mi, s, ms, dow; int64_t ft; };
    // The rows take in the zero of file time, the Unix epoch, a leap day in a century year
    // divisible by 400, the last millisecond of the first 400-year cycle, and the day after 28
    // February in 2100, which has no leap day.
    const row rows[] = {
        {1601, 1, 1, 0, 0, 0, 0, 1, 0},
        {1970, 1, 1, 0, 0, 0, 0, 4, 116'444'736'000'000'000},
        {2000, 2, 29, 12, 0, 0, 0, 2, 125'962'992'000'000'000},
        {2000, 12, 31, 23, 59, 59, 999, 0, 126'227'807'999'990'000},
        {2100, 3, 1, 0, 0, 0, 0, 1, 157'520'160'000'000'000},
        {2026, 1, 1, 0, 0, 0, 0, 4, 134'116'992'000'000'000},
    };
    for (const row& r : rows) {
        win::systemtime st;
        win::filetime ft = win::make_file_time(r.ft);
        ASSERT_TRUE(win::file_time_to_system_time(&ft, &st)) << r.ft;
        EXPECT_EQ(st.year, r.y) << r.ft;
        EXPECT_EQ(st.month, r.mo) << r.ft;
        EXPECT_EQ(st.day, r.d) << r.ft;
        EXPECT_EQ(st.hour, r.h) << r.ft;
        EXPECT_EQ(st.minute, r.mi) << r.ft;
        EXPECT_EQ(st.second, r.s) << r.ft;
        EXPECT_EQ(st.milliseconds, r.ms) << r.ft;
        EXPECT_EQ(st.day_of_week, r.dow) << r.ft;
        win::filetime back;
        ASSERT_TRUE(win::system_time_to_file_time(&st, &back));
        EXPECT_EQ(win::file_time_value(back), r.ft);
    }
    // The third value is the day of the week and the fourth the day. In turn: 29 February in a
    // common year, month 13, a year before 1601, 31 April, and hour 24.
    const win::systemtime bad[] = {{2100, 2, 0, 29}, {2023, 13, 0, 1}, {1600, 12, 0, 31}, {2024, 4, 0, 31},
                                   {2024, 1, 0, 1, 24}};
    for (const win::systemtime& st : bad) {
        win::filetime ft;
        EXPECT_FALSE(win::system_time_to_file_time(&st, &ft)) << st.year << "-" << st.month << "-" << st.day;
    }
    // One unit before 1601-01-01, the earliest time that converts.
    win::filetime negative = win::make_file_time(-1);
    win::systemtime st;
    EXPECT_FALSE(win::file_time_to_system_time(&negative, &st));
}

}  // namespace

namespace {

TEST(clock, multimedia_timer_and_timer_resolution)
{
    nt::fake_clock clock;
    win::timecaps caps;
    EXPECT_EQ(win::time_get_dev_caps(&caps, sizeof caps), win::timerr_noerror);
    EXPECT_EQ(caps.period_min, 1u);
    uint32_t t0 = win::time_get_time();
    clock.advance_ms(7);   // millisecond resolution, not whole ticks
    EXPECT_EQ(win::time_get_time() - t0, 7u);

    uint32_t coarsest = 0, finest = 0, current = 0;
    win::nt_query_timer_resolution(&coarsest, &finest, &current);
    EXPECT_EQ(coarsest, 156'250u);
    EXPECT_EQ(finest, 5'000u);
    // With no request in force the current resolution is the clock tick. Requests belong to the
    // whole process, so a test that leaves one behind would change this value.
    EXPECT_EQ(current, 156'250u);
    EXPECT_EQ(win::time_begin_period(caps.period_min), win::timerr_noerror);
    win::nt_query_timer_resolution(nullptr, nullptr, &current);
    // A period of 1 ms is 10,000 units of 100 ns, finer than the tick of 156,250 and coarser than
    // the limit of 5,000, so it applies as it is.
    EXPECT_EQ(current, 10'000u);
    win::nt_set_timer_resolution(10'000'000, true, &current);   // coarser asks change nothing
    EXPECT_EQ(current, 10'000u);
    EXPECT_EQ(win::time_end_period(caps.period_min), win::timerr_noerror);
    EXPECT_EQ(win::time_end_period(caps.period_min), win::timerr_nocando);   // one end per begin
    // The native request made above is still in force after the period has ended. Passing false
    // drops it, and only then does the tick apply again.
    win::nt_set_timer_resolution(0, false, &current);
    EXPECT_EQ(current, 156'250u);
    EXPECT_EQ(win::time_begin_period(0), win::timerr_nocando);
}

}  // namespace
