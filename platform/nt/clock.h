// clock.h: the one time source of the kernel stand-in. Every clock the system
// reads (interrupt time, tick count, system time, performance counter) comes
// from here, and so does every wait time-out; tests switch it to a fake clock
// that moves only when they advance it.
#pragma once

#include <chrono>
#include <cstdint>

namespace nt {

// All times are in 100-ns units.
inline constexpr int64_t units_per_ms = 10'000;
inline constexpr int64_t units_per_second = 10'000'000;
// 1601-01-01 to 1970-01-01 in 100-ns units.
inline constexpr int64_t unix_epoch_offset = 116'444'736'000'000'000;
// Length of a clock tick: 15.625 ms.
inline constexpr uint32_t default_time_increment = 156'250;

// Time since the machine started; never goes back.
uint64_t interrupt_time() noexcept;
// Wall-clock time since 1601-01-01 UTC.
int64_t system_time() noexcept;
// Clock ticks since start, and the length of one tick.
uint64_t tick_count() noexcept;
uint32_t time_increment() noexcept;
// The system timer resolution, 100-ns units. The machine runs at the finest
// resolution that anyone holds a request for, never finer than
// finest_timer_resolution and never coarser than the clock tick.
inline constexpr uint32_t finest_timer_resolution = 5'000;
// The driver's request: with set it asks for desired and holds that until it
// asks again; without set it gives its request up. Returns the resolution in
// effect after the call.
uint32_t set_timer_resolution(uint32_t desired, bool set) noexcept;
// The resolution in effect now, leaving every request as it is.
uint32_t query_timer_resolution() noexcept;
// Tests: the finest request that others on the machine hold (0: none).
void set_foreign_timer_resolution(uint32_t desired) noexcept;
// Performance counter and its frequency (10 MHz, as on current systems).
int64_t performance_counter(int64_t* frequency = nullptr) noexcept;
// Local time from system time and back, by the host's time zone (the fake
// clock has a fixed offset).
int64_t system_time_to_local_time(int64_t system) noexcept;
int64_t local_time_to_system_time(int64_t local) noexcept;

// A fake clock for tests: while an object of this class lives, time stands
// still unless advance() moves it, and waits with a time-out end only when the
// clock has passed their deadline. Only one may exist at a time.
class fake_clock {
public:
    // Starts at the given wall-clock time (default 2026-01-01 00:00:00 UTC)
    // with one hour of interrupt time already passed.
    explicit fake_clock(int64_t start_system_time = default_start);
    ~fake_clock();
    fake_clock(const fake_clock&) = delete;
    fake_clock& operator=(const fake_clock&) = delete;

    void advance(std::chrono::nanoseconds d);
    void advance_ms(int64_t ms) { advance(std::chrono::milliseconds(ms)); }
    // Moves the wall clock alone, as a time change by the user would.
    void set_system_time(int64_t t);
    // Offset of local time from UTC in minutes (default 0).
    void set_local_offset_minutes(int32_t minutes);

    static constexpr int64_t default_start = 134'116'992'000'000'000;  // 2026-01-01
};

bool clock_is_fake() noexcept;

}  // namespace nt
