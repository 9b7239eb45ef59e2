// time.cpp: calendar arithmetic in days since 1601-01-01 (a Monday), with the
// proleptic Gregorian calendar as the platform uses it.
#include "platform/win32/sync/time.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/nt/clock.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
constexpr int64_t units_per_day = 86400 * nt::units_per_second;
// 400 * 365 days plus 97 leap days: 100 fourth years, less 4 centuries, plus the one divisible by
// 400.
constexpr int64_t days_per_400_years = 146097;

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days before each month in a common year.
constexpr int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// Indexed from 0 for January and holding February's common length; users add the leap day
// themselves.
constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Days since 1601-01-01 of a date (year 1601 and later).
int64_t days_from_civil(int64_t y, int m, int d)
{
    // Whole years gone by. Counting from 1601, the year after a multiple of 400, lets the plain
    // divisions below count the leap years already past: for 2000, yy is 399 and gives 99 - 3 + 0
    // = 96.
    int64_t yy = y - 1601;
    int64_t days = yy * 365 + yy / 4 - yy / 100 + yy / 400;
    // The year's own leap day counts only from March on. The month indexes the table unchecked, so
    // callers must pass 1 to 12. 2000-02-29 gives 145731 + 31 + 28 = 145790.
    days += days_before_month[m - 1] + (m > 2 && is_leap(y) ? 1 : 0);
    return days + d - 1;
}

// The inverse of days_from_civil, for days of 0 or more. It takes off the largest whole groups of
// years first and then walks the months with what is left.
void civil_from_days(int64_t days, systemtime& st)
{
    st.day_of_week = uint16_t((days + 1) % 7);   // 1601-01-01 was a Monday
    int64_t y = 1601 + 400 * (days / days_per_400_years);
    days %= days_per_400_years;
    // Step by centuries, four-year groups and years; the last of each group
    // is the longer one.
    int64_t c = days / 36524;
    // The last day of a 400-year cycle, day 146096, divides to a fifth century that does not
    // exist. Held at 3, it stays in the fourth: 2000-12-31 would otherwise fall in 2001.
    if (c == 4)
        c = 3;
    days -= c * 36524;
    int64_t q = days / 1461;
    days -= q * 1461;
    int64_t r = days / 365;
    // The same for the last day of a leap year: day 1460 of its group divides to 4, but belongs to
    // the fourth year, number 3.
    if (r == 4)
        r = 3;
    days -= r * 365;
    y += c * 100 + q * 4 + r;
    int m = 0;
    // Stops at 11, so December takes whatever is left without a length check.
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
// Resolution requests of the process: the native one and the multimedia
// periods (each begin needs its end).
struct resolution_state {
    // Guards both kinds of request, so that a change and the resolution computed from it are seen
    // together.
    std::mutex lock;
    uint32_t native_request = 0;                 // 0: none
    // Ordered by key, so the first entry is the finest period asked for. Counts are above 0, as an
    // entry is erased with its last end.
    std::map<uint32_t, uint32_t> periods;        // period in ms -> count
};
resolution_state& resolution()
{
    static resolution_state r;
    return r;
}
constexpr uint32_t finest_resolution = 5'000;
constexpr uint32_t period_min = 1, period_max = 1'000'000;

// The caller must hold r.lock, which cannot be taken twice by one thread. Starting from the clock
// tick, requests can only make the result finer, and neither kind takes it below
// finest_resolution.
uint32_t current_resolution_locked(resolution_state& r)
{
    uint32_t current = nt::time_increment();
    if (r.native_request)
        current = std::min(current, std::max(r.native_request, finest_resolution));
    if (!r.periods.empty())
        current = std::min(current, std::max(r.periods.begin()->first * uint32_t(nt::units_per_ms), finest_resolution));
    return current;
}
}  // namespace

uint32_t time_get_dev_caps(timecaps* caps, uint32_t size) noexcept
{
    if (!caps || size < sizeof(timecaps))
        return timerr_nocando;
    caps->period_min = period_min;
    caps->period_max = period_max;
    return timerr_noerror;
}

uint32_t time_begin_period(uint32_t ms) noexcept
{
    // Refused before it is counted, so a period of 0 never reaches the map.
    if (ms < period_min || ms > period_max)
        return timerr_nocando;
    resolution_state& r = resolution();
    std::lock_guard<std::mutex> g(r.lock);
    ++r.periods[ms];
    return timerr_noerror;
}

uint32_t time_end_period(uint32_t ms) noexcept
{
    resolution_state& r = resolution();
    std::lock_guard<std::mutex> g(r.lock);
    // An end without a matching begin finds no entry and fails; that covers periods out of range
    // too, since those are never entered.
    auto it = r.periods.find(ms);
    if (it == r.periods.end())
        return timerr_nocando;
    if (--it->second == 0)
        r.periods.erase(it);
    return timerr_noerror;
}

// Whole milliseconds cut to 32 bits, so the value wraps to 0 after about 49.7 days; unsigned
// differences stay right across one wrap.
uint32_t time_get_time() noexcept { return uint32_t(nt::interrupt_time() / uint64_t(nt::units_per_ms)); }

void nt_query_timer_resolution(uint32_t* coarsest, uint32_t* finest, uint32_t* current) noexcept
{
    resolution_state& r = resolution();
    std::lock_guard<std::mutex> g(r.lock);
    if (coarsest)
        *coarsest = nt::time_increment();
    if (finest)
        *finest = finest_resolution;
    if (current)
        *current = current_resolution_locked(r);
}

void nt_set_timer_resolution(uint32_t desired, bool set, uint32_t* current) noexcept
{
    resolution_state& r = resolution();
    std::lock_guard<std::mutex> g(r.lock);
    // One value, not a count: a new request replaces the last, and clearing drops it whatever
    // desired says. A request of 0 is kept as 1, because 0 means none.
    r.native_request = set ? std::max(desired, 1u) : 0;
    if (current)
        *current = current_resolution_locked(r);
}

uint64_t get_tick_count64() noexcept
{
    // Multiplies before dividing to keep the fraction of a tick: with ticks of 156,250 units, two
    // ticks give 31 ms, where dividing first would give 30.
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
    // Called for the frequency it writes through the pointer; the count it returns is not needed.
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
    // Shifted to local time before it is split into fields, so an offset that crosses midnight
    // carries into the day, month and year.
    filetime ft = make_file_time(nt::system_time_to_local_time(nt::system_time()));
    file_time_to_system_time(&ft, st);
}

bool file_time_to_system_time(const filetime* ft, systemtime* st) noexcept
{
    int64_t t = file_time_value(*ft);
    // Negative times are refused before st is touched; the day arithmetic below holds only from
    // 1601 on.
    if (t < 0) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    // For the last millisecond of 2000 this gives day 146096 and a rest of 863,999,990,000 units,
    // which splits into 23:59:59.999. Anything below a millisecond is dropped.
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
    // The day of the week is neither checked nor used. The upper year keeps the result within 64
    // bits.
    bool valid = st->year >= 1601 && st->year <= 30827 && st->month >= 1 && st->month <= 12 && st->day >= 1 &&
                 st->hour < 24 && st->minute < 60 && st->second < 60 && st->milliseconds < 1000;
    if (valid) {
        // Only after the range check, since the month indexes the table. On failure ft is left as
        // it was.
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
