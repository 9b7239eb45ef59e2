// time.h: the Win32 clocks (tick count, performance counter, system time) and
// the conversions between file times, calendar times and local time. All read
// the kernel stand-in's one time source.
#pragma once

#include <cstdint>

namespace win {

// 100-ns units since 1601-01-01.
struct filetime {
    uint32_t low_date_time = 0;
    uint32_t high_date_time = 0;
};

struct systemtime {
    uint16_t year = 0;
    uint16_t month = 0;          // 1-12
    uint16_t day_of_week = 0;    // 0 Sunday
    uint16_t day = 0;            // 1-31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// Milliseconds since the machine started, advancing by whole clock ticks.
uint32_t get_tick_count() noexcept;
uint64_t get_tick_count64() noexcept;
bool query_performance_counter(int64_t* count) noexcept;
bool query_performance_frequency(int64_t* frequency) noexcept;

void get_system_time_as_file_time(filetime* ft) noexcept;
void get_system_time(systemtime* st) noexcept;
void get_local_time(systemtime* st) noexcept;
// False with error_invalid_parameter when the time is out of range (file
// times from 0x8000000000000000 on; calendar fields out of their range or
// years outside 1601-30827).
bool file_time_to_system_time(const filetime* ft, systemtime* st) noexcept;
bool system_time_to_file_time(const systemtime* st, filetime* ft) noexcept;
bool file_time_to_local_file_time(const filetime* ft, filetime* local) noexcept;
bool local_file_time_to_file_time(const filetime* local, filetime* ft) noexcept;

// The multimedia timer: timeGetTime counts milliseconds since the machine
// started; periods (1 to 1,000,000 ms) are requested and ended in pairs.
struct timecaps {
    uint32_t period_min = 0;
    uint32_t period_max = 0;
};
inline constexpr uint32_t timerr_noerror = 0;
inline constexpr uint32_t timerr_nocando = 97;
uint32_t time_get_dev_caps(timecaps* caps, uint32_t size) noexcept;
uint32_t time_begin_period(uint32_t ms) noexcept;
uint32_t time_end_period(uint32_t ms) noexcept;
uint32_t time_get_time() noexcept;

// The native timer resolution in 100-ns units: the coarsest is one clock
// tick, the finest 0.5 ms; the current one is the finest that the process
// has asked for (a multimedia period counts), else the coarsest.
void nt_query_timer_resolution(uint32_t* coarsest, uint32_t* finest, uint32_t* current) noexcept;
// With set, asks for a resolution (one request per process, replacing the
// previous one); without, withdraws it. Gives the resulting current one.
void nt_set_timer_resolution(uint32_t desired, bool set, uint32_t* current) noexcept;

inline int64_t file_time_value(const filetime& ft) noexcept
{
    return int64_t((uint64_t(ft.high_date_time) << 32) | ft.low_date_time);
}
inline filetime make_file_time(int64_t v) noexcept
{
    return filetime{uint32_t(uint64_t(v)), uint32_t(uint64_t(v) >> 32)};
}

}  // namespace win
