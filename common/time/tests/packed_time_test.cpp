// packed_time_test.cpp: the packed record, the calendar conversions (checked
// against the standard calendar over their whole range) and the time texts.
#include "common/time/packed_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/nt/clock.h"

namespace {

std::string text_of(const cl::packed_time& p)
{
    std::string s;
    cl::packed_time_to_text(s, p, true, true, true);
    return s;
}

TEST(packed_time, fields_sit_where_readers_expect_them_and_values_sort_by_time)
{
    cl::packed_time p = cl::pack_time(2026, 12, 12, 18, 0, 0);
    EXPECT_EQ(p.high >> 20, 2026u);
    p = cl::pack_time(2025, 3, 7, 9, 5, 2, 123, 456);
    EXPECT_EQ(text_of(p), "2025-03-07 09:05:02.123.456");
    // The sub-millisecond count starts at bit 6, so the six bits below it stay 0.
    EXPECT_EQ(p.low & 0x3F, 0u);
    // The first pair has the larger low word in the earlier time (59 s, 999 ms against 0), so it
    // passes only if the high word outranks the low one.
    const cl::packed_time ordered[] = {cl::pack_time(2024, 12, 31, 23, 59, 59, 999), cl::pack_time(2025, 1, 1, 0, 0, 0),
                                       cl::pack_time(2025, 1, 1, 0, 0, 0, 1), cl::pack_time(2025, 1, 1, 0, 0, 1),
                                       cl::pack_time(2025, 1, 1, 0, 1, 0), cl::pack_time(2025, 2, 1, 0, 0, 0)};
    for (size_t i = 1; i < std::size(ordered); ++i)
        EXPECT_LT(ordered[i - 1].value(), ordered[i].value()) << i;
}

TEST(packed_time, unix_time_edges)
{
    struct row { uint32_t seconds; const char* text; };
    // The rows aim at the corrections in unix_time_to_packed. 2000-02-29 is day 11016: y = 30, d =
    // 59, and the month walk reaches 1 March before the leap step turns it back into 29 February.
    // 2000-12-31 is day 11322, where y = 31 gives d = -1 and the year has to step back.
    const row rows[] = {
        {0, "1970-01-01 00:00:00"},           {951'782'400, "2000-02-29 00:00:00"},
        {951'868'800, "2000-03-01 00:00:00"}, {978'220'800, "2000-12-31 00:00:00"},
        {4'107'542'400, "2100-03-01 00:00:00"}, {4'107'456'000, "2100-02-28 00:00:00"},
        {4'294'967'295, "2106-02-07 06:28:15"}, {68'255'999, "1972-02-29 23:59:59"},
    };
    for (const row& r : rows) {
        cl::packed_time p;
        cl::unix_time_to_packed(r.seconds, p);
        std::string s;
        cl::packed_time_text(p, s, false);
        EXPECT_EQ(s, r.text) << r.seconds;
    }
}

TEST(packed_time, every_day_of_the_range_matches_the_standard_calendar)
{
    using namespace std::chrono;
    // The 64-bit counter lets the loop end; a 32-bit one could never exceed UINT32_MAX. Noon of
    // 2106-02-07 lies past the range, so that last day is covered by the edge rows instead.
    for (uint64_t s = 43'200; s <= UINT32_MAX; s += 86'400) {
        cl::packed_time p;
        cl::unix_time_to_packed(uint32_t(s), p);
        year_month_day ymd{sys_days{days{s / 86'400}}};
        // ASSERT stops at the first wrong day; one calendar error would otherwise be reported for
        // thousands of days.
        ASSERT_EQ(p.year(), uint32_t(int(ymd.year()))) << s;
        ASSERT_EQ(p.month(), unsigned(ymd.month())) << s;
        ASSERT_EQ(p.day(), unsigned(ymd.day())) << s;
        ASSERT_EQ(p.hour(), 12u) << s;
        ASSERT_EQ(p.second(), 0u) << s;
        // And back again, for the years that date_to_seconds covers.
        if (p.year() <= 2105) {
            ASSERT_EQ(cl::date_to_seconds(p.year(), p.month(), p.day(), 12, 0, 10), s + 10) << s;
        }
    }
}

TEST(packed_time, date_to_seconds_rows)
{
    struct row { uint32_t y, mo, d, h, mi, s, expected; };
    // For 2000-03-01 the day sum is 10953 + 59 + 7 - 3 = 11016, plus 1 for the leap day; adding
    // day 1 and taking off 86400 seconds leaves 11017 days, or 951'868'800.
    const row rows[] = {{1970, 1, 1, 0, 0, 0, 0},
                        {2000, 3, 1, 0, 0, 0, 951'868'800},
                        {2000, 2, 29, 0, 0, 0, 951'782'400},
                        {2001, 3, 1, 0, 0, 0, 983'404'800},   // no 29 February in 2001
                        {2026, 1, 1, 0, 0, 0, 1'767'225'600}};
    for (const row& r : rows)
        EXPECT_EQ(cl::date_to_seconds(r.y, r.mo, r.d, r.h, r.mi, r.s), r.expected) << r.y << "-" << r.mo;
}

TEST(packed_time, texts)
{
    std::string s;
    // 0 lies before the earliest time that time_to_text prints, so it is raised to 1980.
    cl::time_to_text(s, 0);
    EXPECT_EQ(s, "1980-01-01 00:00:00");
    cl::time_to_text(s, 951'782'400);
    EXPECT_EQ(s, "2000-02-29 00:00:00");
    cl::packed_time p = cl::pack_time(2025, 3, 7, 9, 5, 2, 123, 45);
    struct row { bool time, ms, sub; const char* text; };
    // Each flag counts only when the ones before it are set: without time the other two are
    // ignored, and without ms so is sub. The count 45 prints as "045", padded to three digits.
    const row rows[] = {{false, true, true, "2025-03-07"},
                        {true, false, true, "2025-03-07 09:05:02"},
                        {true, true, false, "2025-03-07 09:05:02.123"},
                        {true, true, true, "2025-03-07 09:05:02.123.045"}};
    for (const row& r : rows) {
        // The old content shows that packed_time_to_text replaces its output, unlike
        // packed_time_text below.
        s = "old text";
        cl::packed_time_to_text(s, p, r.time, r.ms, r.sub);
        EXPECT_EQ(s, r.text);
    }
    s = "kept ";
    cl::packed_time_text(p, s, true);   // appends
    EXPECT_EQ(s, "kept 2025-03-07 09:05:02.123");
}

TEST(clock_time, current_time_from_the_fake_clock)
{
    nt::fake_clock clock;   // 2026-01-01 00:00:00 UTC
    clock.advance_ms(1234);
    clock.set_local_offset_minutes(90);
    cl::packed_time utc, local, shifted;
    cl::system_time_packed(utc, true);
    cl::system_time_packed(local, false);
    // Minus two seconds in 100-ns units. The offset is added before the time is split into fields,
    // so 00:00:01.234 goes back across the year boundary and keeps its .234.
    cl::system_time_packed(shifted, true, -int64_t(2) * 10'000'000);
    EXPECT_EQ(text_of(utc), "2026-01-01 00:00:01.234.000");
    EXPECT_EQ(text_of(local), "2026-01-01 01:30:01.234.000");
    EXPECT_EQ(text_of(shifted), "2025-12-31 23:59:59.234.000");
    EXPECT_EQ(cl::time_now_value(true), 1'767'225'601u);
    // The local value is the UTC one plus 90 * 60 = 5400 seconds, since local time is counted as
    // if it were UTC.
    EXPECT_EQ(cl::time_now_value(false), 1'767'225'601u + 5400);
    std::string s;
    cl::time_now_text(s);
    EXPECT_EQ(s, "2026-01-01 01:30:01.234");
}

TEST(clock_time, utc_offset_texts)
{
    nt::fake_clock clock;
    struct row { int32_t minutes; const char* text; };
    // Division truncates toward zero: -210 gives -3 hours and a rest of -30, whose sign is dropped
    // for ":30". With -30 the hours are 0 and carry no sign, so that row needs the separate
    // "UTC-0" branch.
    const row rows[] = {{-210, "UTC-3:30"}, {330, "UTC+5:30"}, {60, "UTC+1"}, {0, "UTC+0"},
                        {-600, "UTC-10"},   {-30, "UTC-0:30"}, {765, "UTC+12:45"}};
    for (const row& r : rows) {
        clock.set_local_offset_minutes(r.minutes);
        EXPECT_EQ(cl::utc_offset_minutes(), r.minutes);
        std::string s;
        cl::utc_offset_text(s);
        EXPECT_EQ(s, r.text) << r.minutes;
    }
}

}  // namespace
