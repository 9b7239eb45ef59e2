// packed_time.h: dates and times of the system: the packed two-word record of
// trace prefixes, file stamps and logs, seconds since 1970, and their texts.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

// A date and time in two 32-bit words. Read as one 64-bit number (high word
// above low word) packed times order chronologically.
//   low:  second 26-31, millisecond 16-25, sub-millisecond count 6-15
//   high: year 20-31, month 16-19, day 11-15, hour 6-10, minute 0-5
struct packed_time {
    uint32_t low = 0;
    uint32_t high = 0;

    uint32_t year() const { return high >> 20; }
    uint32_t month() const { return (high >> 16) & 0xF; }
    uint32_t day() const { return (high >> 11) & 0x1F; }
    uint32_t hour() const { return (high >> 6) & 0x1F; }
    uint32_t minute() const { return high & 0x3F; }
    uint32_t second() const { return low >> 26; }
    uint32_t millisecond() const { return (low >> 16) & 0x3FF; }
    uint32_t sub_millisecond() const { return (low >> 6) & 0x3FF; }
    uint64_t value() const { return uint64_t(high) << 32 | low; }
};

packed_time pack_time(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second,
                      uint32_t millisecond = 0, uint32_t sub_millisecond = 0);

// The current local time (UTC when utc is set) plus an offset in 100-ns units.
void system_time_packed(packed_time& out, bool utc, int64_t offset = 0);
// Seconds since 1970 of the current local time (UTC when utc is set); local
// time is counted as if it were UTC.
uint32_t time_now_value(bool utc);
// Seconds since 1970-01-01 00:00:00 of a date and time; for the years 1970 to
// 2105 the Unix time.
uint32_t date_to_seconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                         uint32_t second);
// The UTC date and time of a Unix time, for the whole 32-bit range
// (1970-01-01 00:00:00 to 2106-02-07 06:28:15); millisecond 0.
void unix_time_to_packed(uint32_t seconds, packed_time& out);

// "2025-03-07 09:05:02", with ".123" when asked.
void packed_time_text(const packed_time& t, std::string& out, bool with_ms);
// The current local time with milliseconds.
void time_now_text(std::string& out);
// Local time minus UTC now, in whole minutes (truncated toward zero).
int64_t utc_offset_minutes();
// "UTC+1", "UTC+5:30", "UTC-3:30".
void utc_offset_text(std::string& out);
// The date; with time also the time of day; with time and ms the
// millisecond; with all three the sub-millisecond count. Replaces out.
void packed_time_to_text(std::string& out, const packed_time& t, bool with_time, bool with_ms, bool with_sub_ms);
// The UTC date and time of a Unix time, never before 1980-01-01 00:00:00.
void time_to_text(std::string& out, uint32_t seconds);

}  // namespace cl
