// ping_variance_test.cpp: the statistics of round-trip samples: the report
// of the twelve-sample example, the percentile cut from 11 values on, equal
// values, a zero lower bound, the variance it gives the keeper, and the
// trimming of old and surplus samples.
#include <gtest/gtest.h>

#include "driver/measure/ping_variance.h"
#include "driver/measure/tests/keeper_fixture.h"

using keeper_test::test_chain;

namespace {

// Expands runs of (count, microseconds) into single samples, all stamped with the same second, so
// that age plays no part unless a test asks for it.
ping_samples samples_of(std::initializer_list<std::pair<uint32_t, uint32_t>> runs, uint32_t at_s = 1000)
{
    ping_samples p;
    for (const auto& [count, us] : runs)
        for (uint32_t i = 0; i < count; ++i)
            p.samples.emplace_back(at_s, us);
    return p;
}

}  // namespace

// With twelve values the percentile cut applies and keeps only what lies below the cut value, so
// the six of 21 ms drop out of the first line. The variance is the width of the normal band, 21 -
// 20 = 1 ms, stored as 1000 microseconds.
TEST(ping_variance, the_twelve_sample_example_prints_its_lines_and_sets_the_variance)
{
    test_chain c;
    var_test::reply out;
    ping_samples p = samples_of({{6, 20000}, {6, 21000}});
    pinger_variance_set(p, *c.keeper, out.out(), true, true);
    EXPECT_EQ(out.take(), "6 values: min/avg/max/dev: 20.000 / 20.000 / 20.000 / 0.000\n"
                          "normal ping is 20 - 21 ms (contains 58.3%), certainty 6.0, 2.8 = 8.8 (very good)\n"
                          "variance set to 1.000 ms\n");
    EXPECT_EQ(c.keeper->variance, 1000u);
    EXPECT_EQ(p.variance, 1000u);
    // The certainty is kept in hundredths: 882 is the 8.8 of the report.
    EXPECT_EQ(c.keeper->variance_certainty, 882u);
    EXPECT_EQ(c.keeper->variance_index_base, 2u);
    // Counts all samples given, including those that the cut removed.
    EXPECT_EQ(p.samples_at_last, 12u);
}

// Ten values are all used, so the outlier of 50000 stays the maximum. With eleven the cut falls on
// the outlier, and the ten values below it remain.
TEST(ping_variance, the_percentile_cut_needs_eleven_values)
{
    struct row {
        std::initializer_list<std::pair<uint32_t, uint32_t>> runs;
        uint32_t count, maximum;
    };
    const row rows[] = {
        {{{9, 10000}, {1, 50000}}, 10, 50000},    // 10 values: one pass
        {{{10, 10000}, {1, 50000}}, 10, 10000},   // 11: the largest goes
    };
    for (const row& r : rows) {
        rtt_stats s;
        for (const auto& [count, us] : r.runs)
            for (uint32_t i = 0; i < count; ++i)
                s.values.push_back(us);
        rtt_value_stats(s, false);
        EXPECT_EQ(s.count, r.count);
        EXPECT_EQ(s.maximum, r.maximum);
    }
}

// Without a usable result the keeper's variance stays at 20000, five pings are requested, and
// samples_at_last stays 0.
TEST(ping_variance, unusable_samples_leave_the_variance_and_ask_for_pings)
{
    struct row {
        std::initializer_list<std::pair<uint32_t, uint32_t>> runs;
        std::string report;
    };
    const row rows[] = {
        {{}, "no values yet.\n"},
        {{{11, 30000}}, "not enough values.\n"},   // all equal: nothing below the cut
    };
    for (const row& r : rows) {
        test_chain c;
        var_test::reply out;
        ping_samples p = samples_of(r.runs);
        pinger_variance_set(p, *c.keeper, out.out(), true, true);
        EXPECT_EQ(out.take(), r.report);
        EXPECT_EQ(c.keeper->variance, 20000u);
        EXPECT_EQ(c.keeper->ping_request, 5u);
        EXPECT_EQ(p.samples_at_last, 0u);
    }
}

// Eight values are too few for the cut, so all of them count. The function returns false here and
// still fills in the certainty, so a false result does not mean untouched statistics.
TEST(ping_variance, a_zero_lower_bound_counts_only_the_band)
{
    rtt_stats s;
    s.values = {0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(rtt_value_stats(s, false));
    EXPECT_DOUBLE_EQ(s.certainty, 3.0);   // log2 of the 8 values in the band
}

// Samples are ordered from oldest to newest. The newest 768 are those from index 1232 on, and 268
// of them carry second 100. Once these go, the first one left is index 1500 with 20000 + 1500 =
// 21500.
TEST(ping_variance, trimming_keeps_the_newest_768_and_drops_old_ones)
{
    test_chain c;
    ping_samples p;
    for (uint32_t i = 0; i < 2000; ++i)
        p.samples.emplace_back(i < 1500 ? 100 : 1000, 20000 + i);
    pinger_samples_trim(p, *c.keeper, 1100, false);
    // Of the newest 768, those of second 100 are 1000 s old: 500 stay.
    ASSERT_EQ(p.samples.size(), 500u);
    EXPECT_EQ(p.samples.front().second, 21500u);
    // The age limit is 900 s: samples of second 1000 are 899 s old here and stay, and one second
    // later all of them go.
    pinger_samples_trim(p, *c.keeper, 1899, false);
    EXPECT_EQ(p.samples.size(), 500u);
    pinger_samples_trim(p, *c.keeper, 1900, false);
    EXPECT_TRUE(p.samples.empty());
}

// Pending times become samples only if the first argument is true, and then each gets the second
// argument as its time stamp. The first three in order of arrival are taken and the fourth is left
// out, so the last sample is {5, 3}.
TEST(ping_variance, commit_keeps_at_most_three_pending_times_when_asked)
{
    ping_samples p;
    for (uint32_t v : {1u, 2u, 3u, 4u})
        p.add_pending(v);
    p.commit(false, 5);
    EXPECT_TRUE(p.samples.empty());
    for (uint32_t v : {1u, 2u, 3u, 4u})
        p.add_pending(v);
    p.commit(true, 5);
    ASSERT_EQ(p.samples.size(), 3u);
    EXPECT_EQ(p.samples[2], (std::pair<uint32_t, uint32_t>{5, 3}));
}
