// packed_time.cpp: the calendar of the packed record. The driver splits the
// kernel's system time itself; the programs ask GetLocalTime / GetSystemTime.
#include "common/time/packed_time.h"

#include "common/format/format.h"
#include "common/sync/build.h"

#if KORVALUNE_KERNEL
#include "platform/nt/clock.h"
#else
#include "platform/win32/sync/time.h"
#endif

namespace cl {
namespace {
constexpr uint32_t month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr uint32_t days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr int64_t units_per_second = 10'000'000;
// 1980-01-01 00:00:00: the earliest time that time_to_text prints.
constexpr uint32_t earliest_text_time = 315'532'800;

// Years counted from 1970: leap when y mod 4 is 2, except 2100.
bool leap_since_1970(uint32_t y) { return y % 4 == 2 && 1970 + y != 2100; }

void append_date(std::string& out, const packed_time& t)
{
    format_append(out, "%?-%02?-%02?", t.year(), t.month(), t.day());
}

void append_time_of_day(std::string& out, const packed_time& t)
{
    format_append(out, "%02?:%02?:%02?", t.hour(), t.minute(), t.second());
}

void append_fraction(std::string& out, uint32_t v) { format_append(out, ".%03?", v); }

#if KORVALUNE_KERNEL
constexpr int64_t units_per_ms = 10'000;
// 1601-01-01 to 1970-01-01 in 100-ns units.
constexpr int64_t unix_epoch = 116'444'736'000'000'000;

// A system time (100-ns units since 1601) packed; times before 1970 or past
// 2106 do not occur for the current time and are held to that range.
packed_time pack_system_time(int64_t t)
{
    int64_t since = t - unix_epoch;
    if (since < 0)
        since = 0;
    int64_t seconds = since / units_per_second;
    if (seconds > int64_t(UINT32_MAX))
        seconds = UINT32_MAX;
    packed_time p;
    unix_time_to_packed(uint32_t(seconds), p);
    p.low |= uint32_t(since / units_per_ms % 1000) << 16;
    return p;
}
#endif
}  // namespace

packed_time pack_time(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second,
                      uint32_t millisecond, uint32_t sub_millisecond)
{
    packed_time p;
    p.high = (year & 0xFFF) << 20 | (month & 0xF) << 16 | (day & 0x1F) << 11 | (hour & 0x1F) << 6 | (minute & 0x3F);
    p.low = (second & 0x3F) << 26 | (millisecond & 0x3FF) << 16 | (sub_millisecond & 0x3FF) << 6;
    return p;
}

void system_time_packed(packed_time& out, bool utc, int64_t offset)
{
#if KORVALUNE_KERNEL
    int64_t t = nt::system_time();
    if (!utc)
        t = nt::system_time_to_local_time(t);
    out = pack_system_time(t + offset);
#else
    win::systemtime st;
    if (offset == 0) {
        if (utc)
            win::get_system_time(&st);
        else
            win::get_local_time(&st);
    } else {
        win::filetime ft, local;
        win::get_system_time_as_file_time(&ft);
        if (!utc) {
            win::file_time_to_local_file_time(&ft, &local);
            ft = local;
        }
        ft = win::make_file_time(win::file_time_value(ft) + offset);
        win::file_time_to_system_time(&ft, &st);
    }
    out = pack_time(st.year, st.month, st.day, st.hour, st.minute, st.second, st.milliseconds);
#endif
}

uint32_t time_now_value(bool utc)
{
    packed_time p;
    system_time_packed(p, utc);
    return date_to_seconds(p.year(), p.month(), p.day(), p.hour(), p.minute(), p.second());
}

uint32_t date_to_seconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                         uint32_t second)
{
    // 32-bit unsigned arithmetic throughout, as the callers rely on; a month
    // outside 1-12 counts as January rather than reading past the table.
    uint32_t m = month >= 1 && month <= 12 ? month - 1 : 0;
    uint32_t days = year * 365 - 719047 + days_before_month[m] + (year - 1969) / 4 - (year - 1601) / 100 +
                    (year - 1601) / 400;
    bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
    if (leap && m > 1)
        days += 1;
    return (((days + day) * 24 + hour) * 60 + minute) * 60 + second - 86400;
}

void unix_time_to_packed(uint32_t s, packed_time& out)
{
    uint32_t second = s % 60, minute = s / 60 % 60, hour = s / 3600 % 24, days = s / 86400;
    uint32_t y = days / 365;
    int32_t d = int32_t(days) - int32_t(365 * y) - int32_t((y + 1) / 4);
    if (1970 + y > 2100)
        d += 1;   // 2100 has no 29 February
    if (d < 0) {
        y -= 1;
        d += leap_since_1970(y) ? 366 : 365;
    }
    bool leap = leap_since_1970(y);
    uint32_t day = uint32_t(d) + 1;
    uint32_t month = 0;
    while (month < 11 && day > month_days[month]) {
        day -= month_days[month];
        ++month;
    }
    // The walk counted 28 days for February; in a leap year every day from
    // March on is one less, and day 0 is the last day of the month before.
    if (leap && month >= 2) {
        if (--day == 0) {
            --month;
            day = month == 1 ? 29 : month_days[month];
        }
    }
    out = pack_time(1970 + y, month + 1, day, hour, minute, second);
}

void packed_time_text(const packed_time& t, std::string& out, bool with_ms)
{
    append_date(out, t);
    out += ' ';
    append_time_of_day(out, t);
    if (with_ms)
        append_fraction(out, t.millisecond());
}

void time_now_text(std::string& out)
{
    packed_time p;
    system_time_packed(p, false);
    out.clear();
    packed_time_text(p, out, true);
}

int64_t utc_offset_minutes()
{
#if KORVALUNE_KERNEL
    int64_t now = nt::system_time();
    int64_t diff = nt::system_time_to_local_time(now) - now;
#else
    win::filetime ft, local;
    win::get_system_time_as_file_time(&ft);
    win::file_time_to_local_file_time(&ft, &local);
    int64_t diff = win::file_time_value(local) - win::file_time_value(ft);
#endif
    return diff / (60 * units_per_second);
}

void utc_offset_text(std::string& out)
{
    int64_t minutes = utc_offset_minutes();
    int64_t hours = minutes / 60, rest = minutes % 60;
    // An offset under one hour west of UTC keeps its minus sign: UTC-0:30.
    if (hours == 0 && minutes < 0)
        out = "UTC-0";
    else
        out = format("UTC%+?", hours);
    if (rest != 0)
        format_append(out, ":%02?", rest < 0 ? -rest : rest);
}

void packed_time_to_text(std::string& out, const packed_time& t, bool with_time, bool with_ms, bool with_sub_ms)
{
    out.clear();
    append_date(out, t);
    if (!with_time)
        return;
    out += ' ';
    append_time_of_day(out, t);
    if (with_ms) {
        append_fraction(out, t.millisecond());
        if (with_sub_ms)
            append_fraction(out, t.sub_millisecond());
    }
}

void time_to_text(std::string& out, uint32_t seconds)
{
    packed_time p;
    unix_time_to_packed(seconds < earliest_text_time ? earliest_text_time : seconds, p);
    out.clear();
    packed_time_text(p, out, false);
}

}  // namespace cl
