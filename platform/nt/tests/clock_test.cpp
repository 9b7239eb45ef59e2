// clock_test.cpp: the stand-in's clocks, real and fake, and its timer
// resolution requests.
#include "platform/nt/clock.h"

#include <gtest/gtest.h>

namespace {

TEST(clock, real_system_time_is_after_2020_and_interrupt_time_moves_forward)
{
    // With a fake clock still active, the readings below would come from it and say nothing about
    // the real one.
    ASSERT_FALSE(nt::clock_is_fake());
    // 2020-01-01 in 100-ns units since 1601.
    EXPECT_GT(nt::system_time(), 132'223'104'000'000'000);
    uint64_t a = nt::interrupt_time();
    uint64_t b = nt::interrupt_time();
    // Two reads close together may return the same value, so equality is allowed.
    EXPECT_LE(a, b);
}

TEST(clock, fake_clock_moves_every_clock_together)
{
    nt::fake_clock clock;
    EXPECT_EQ(nt::system_time(), nt::fake_clock::default_start);
    // Only the system time has a known start; the other clocks are compared with readings taken
    // before the advance.
    uint64_t it = nt::interrupt_time();
    uint64_t ticks = nt::tick_count();
    int64_t freq = 0;
    int64_t pc = nt::performance_counter(&freq);
    // The counter runs at 10,000,000 per second, which is one count per 100 ns, so 1000 ms adds
    // 10,000,000 to it as to the two times.
    EXPECT_EQ(freq, 10'000'000);
    clock.advance_ms(1000);
    EXPECT_EQ(nt::interrupt_time(), it + 10'000'000);
    EXPECT_EQ(nt::system_time(), nt::fake_clock::default_start + 10'000'000);
    EXPECT_EQ(nt::performance_counter(), pc + 10'000'000);
    EXPECT_EQ(nt::tick_count(), ticks + 64);   // 1 s is 64 ticks of 15.625 ms
}

TEST(clock, fake_local_time_uses_its_offset)
{
    nt::fake_clock clock;
    clock.set_local_offset_minutes(90);
    int64_t t = nt::system_time();
    // 90 minutes are 54,000,000,000 units of 100 ns, more than 32 bits hold, hence the 64-bit
    // factor.
    EXPECT_EQ(nt::system_time_to_local_time(t), t + 90LL * 60 * 10'000'000);
    EXPECT_EQ(nt::local_time_to_system_time(nt::system_time_to_local_time(t)), t);
    clock.set_system_time(t - 5);
    EXPECT_EQ(nt::system_time(), t - 5);
}

TEST(clock, timer_resolution_is_the_finest_request_within_the_tick_and_the_floor)
{
    // Alone: a coarse request leaves the tick, a fine one is granted down to
    // the floor.
    EXPECT_EQ(nt::set_timer_resolution(10'000'000, true), nt::default_time_increment);
    EXPECT_EQ(nt::set_timer_resolution(10'000, true), 10'000u);
    EXPECT_EQ(nt::set_timer_resolution(1, true), nt::finest_timer_resolution);
    // Passing false gives up this process's request, and with no other holder the default tick
    // returns.
    EXPECT_EQ(nt::set_timer_resolution(0, false), nt::default_time_increment);
    // Someone else holds 1 ms: a coarse request gets that.
    nt::set_foreign_timer_resolution(10'000);
    EXPECT_EQ(nt::set_timer_resolution(10'000'000, true), 10'000u);
    // Its own request is gone, but the foreign one still sets what is in effect.
    EXPECT_EQ(nt::set_timer_resolution(0, false), 10'000u);
    nt::set_foreign_timer_resolution(0);
    EXPECT_EQ(nt::set_timer_resolution(0, false), nt::default_time_increment);
}

TEST(clock, a_timer_resolution_query_answers_what_is_in_effect_and_keeps_the_requests)
{
    EXPECT_EQ(nt::query_timer_resolution(), nt::default_time_increment);
    nt::set_timer_resolution(20'000, true);
    EXPECT_EQ(nt::query_timer_resolution(), 20'000u);
    EXPECT_EQ(nt::query_timer_resolution(), 20'000u);   // the query gave nothing up
    nt::set_foreign_timer_resolution(10'000);
    // The finer of the two requests wins: 1 ms held elsewhere against 2 ms of its own.
    EXPECT_EQ(nt::query_timer_resolution(), 10'000u);
    nt::set_foreign_timer_resolution(0);
    // Both requests outlive a test, so each is withdrawn to leave the default tick for the next
    // one.
    nt::set_timer_resolution(0, false);
    EXPECT_EQ(nt::query_timer_resolution(), nt::default_time_increment);
}

}  // namespace
