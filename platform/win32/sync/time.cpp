// time.cpp: calendar arithmetic in days since 1601-01-01 (a Monday), with the
// proleptic Gregorian calendar as the platform uses it.
#include "platform/win32/sync/time.h"

#include "platform/nt/clock.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
constexpr int64_t units_per_day = 86400 * nt::units_per_second;
constexpr int64_t days_per_400_years = 146097;

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days before each month in a common year.
constexpr int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days since 1601-01-01 of a date (year 1601 and later).
int64_t days_from_civil(int64_t y, int m, int d)
{
    int64_t yy = y - 1601;
    int64_t days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
    days += days_before_month[m - 1] + (m > 2 && is_leap(y) ? 1 : 0);
    return days + d - 1;
}

void civil_from_days(int64_t days, systemtime& st)
{
    st.day_of_week = uint16_t((days + 1) % 7);   // 1601-01-01 was a Monday
    int64_t y = 1601 + 400 * (days / days_per_400_years);
    days %= days_per_400_years;
    // Step by centuries, four-year groups and years; the last of each group
    // is the longer one.
    int64_t c = days / 36524;
    if (c == 4)
        c = 3;
    days -= c * 36524;
    int64_t q = days / 1461;
    days -= q * 1461;
    int64_t r = days / 365;
    if (r == 4)
        r = 3;
    days -= r * 365;
    y += c * 100 + q * 4 + r;
    int m = 0;
    for (; m < 11; ++m) {
        int len = month_days[m] + (m == 1 && is_leap(y) ? 1 : 0);
        if (days < len)
            break;
        days -= len;
    }
    st.year = uint16_t(y);
    st.month = uint16_t(m + 1);
    st.day = uint16_t(days + 1);
}
}  // namespace

uint64_t get_tick_count64() noexcept
{
    return nt::tick_count() * nt::time_increment() / uint64_t(nt::units_per_ms);
}

uint32_t get_tick_count() noexcept { return uint32_t(get_tick_count64()); }

bool query_performance_counter(int64_t* count) noexcept
{
    if (!count) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    *count = nt::performance_counter();
    return true;
}

bool query_performance_frequency(int64_t* frequency) noexcept
{
    if (!frequency) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    nt::performance_counter(frequency);
    return true;
}

void get_system_time_as_file_time(filetime* ft) noexcept { *ft = make_file_time(nt::system_time()); }

void get_system_time(systemtime* st) noexcept
{
    filetime ft = make_file_time(nt::system_time());
    file_time_to_system_time(&ft, st);
}

void get_local_time(systemtime* st) noexcept
{
    filetime ft = make_file_time(nt::system_time_to_local_time(nt::system_time()));
    file_time_to_system_time(&ft, st);
}

bool file_time_to_system_time(const filetime* ft, systemtime* st) noexcept
{
    int64_t t = file_time_value(*ft);
    if (t < 0) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    int64_t days = t / units_per_day;
    int64_t rest = t % units_per_day;
    civil_from_days(days, *st);
    st->hour = uint16_t(rest / (3600 * nt::units_per_second));
    st->minute = uint16_t(rest / (60 * nt::units_per_second) % 60);
    st->second = uint16_t(rest / nt::units_per_second % 60);
    st->milliseconds = uint16_t(rest / nt::units_per_ms % 1000);
    return true;
}

bool system_time_to_file_time(const systemtime* st, filetime* ft) noexcept
{
    bool valid = st->year >= 1601 && st->year <= 30827 && st->month >= 1 && st->month <= 12 && st->day >= 1 &&
                 st->hour < 24 && st->minute < 60 && st->second < 60 && st->milliseconds < 1000;
    if (valid) {
        int len = month_days[st->month - 1] + (st->month == 2 && is_leap(st->year) ? 1 : 0);
        valid = st->day <= len;
    }
    if (!valid) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    int64_t t = days_from_civil(st->year, st->month, st->day) * units_per_day +
                ((int64_t(st->hour) * 60 + st->minute) * 60 + st->second) * nt::units_per_second +
                int64_t(st->milliseconds) * nt::units_per_ms;
    *ft = make_file_time(t);
    return true;
}

bool file_time_to_local_file_time(const filetime* ft, filetime* local) noexcept
{
    *local = make_file_time(nt::system_time_to_local_time(file_time_value(*ft)));
    return true;
}

bool local_file_time_to_file_time(const filetime* local, filetime* ft) noexcept
{
    *ft = make_file_time(nt::local_time_to_system_time(file_time_value(*local)));
    return true;
}

}  // namespace win
