// ping_variance.cpp: the statistics of a pinger's round-trip samples: a 95th
// percentile cut, the normal band from minimum to average plus deviation,
// the certainty from the band's width and the samples inside it, and the
// variance they give the keeper.
#include "driver/measure/ping_variance.h"

#include <algorithm>
#include <cmath>

#include "common/format/format.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/global_settings.h"
#include "driver/measure/stat_keeper.h"

namespace {

// Judges how well a set of round-trip times describes the undisturbed line, and passes the width
// of their normal range to the keeper as its variance. Samples wait in a pending batch until
// commit keeps or discards them, and trimming later drops old ones and may start a new evaluation.
// pinger_variance_set copies the times into an rtt_stats, which rtt_value_stats sorts and rates.
// Only a good rating changes the keeper's variance; a poor one over few samples asks for more
// pings.
struct quality {
    double at_least;
    const char* word;
    uint32_t level;
};
// Sorted from the highest threshold down, because the search stops at the first one reached.
// Anything below 7.3 stays "poor" at level 1.
constexpr quality qualities[] = {
    {13.3, " (god like)", 9}, {11.8, " (unbelievable)", 9}, {10.3, " (awesome)", 7},
    {9.3, " (outstanding)", 6}, {8.8, " (very good)", 5},   {8.3, " (good)", 4},
    {7.8, " (fair)", 3},       {7.3, " (weak)", 2},
};

// The bound is exclusive. If no value lies below it, count stays 0 and the minimum keeps its start
// value, so callers must check count first.
void sums_of(rtt_stats& r, uint32_t below)
{
    r.minimum = 0xFFFFFFFF;
    r.maximum = 0;
    r.count = 0;
    r.sum = r.sum_squares = 0;
    for (uint32_t v : r.values) {
        if (v >= below)
            continue;
        r.minimum = std::min(r.minimum, v);
        r.maximum = std::max(r.maximum, v);
        ++r.count;
        r.sum += v;
        r.sum_squares += double(uint64_t(v) * v);
    }
}

}  // namespace

void ping_samples::add_pending(uint32_t rtt_us)
{
    // Once the batch is full, further samples are dropped until the next commit.
    if (pending_count < std::size(pending))
        pending[pending_count++] = rtt_us;
}

// A whole batch gets one time stamp. Appending in time order matters, since trimming stops at the
// first sample that is young enough.
void ping_samples::commit(bool keep, uint32_t now_s)
{
    if (keep)
        for (uint32_t i = 0; i < pending_count; ++i)
            samples.emplace_back(now_s, pending[i]);
    pending_count = 0;
}

bool rtt_value_stats(rtt_stats& r, bool verbose)
{
    const auto say = [&](const std::string& text) {
        if (verbose)
            cl::trace_write(r.output, text);
    };
    if (r.values.empty()) {
        say("no values yet.\n");
        return false;
    }
    const size_t n = r.values.size();
    // At a percentile of 95, 50 values give index 47.
    const size_t i95 = size_t(r.percentile / 100 * double(n));
    std::sort(r.values.begin(), r.values.end());
    sums_of(r, 0xFFFFFFFF);
    // With at least 11 values the sums are taken again without the slow tail. Values equal to the
    // one at the cut are dropped too, so if that equals the minimum, none remain and the count of
    // 0 ends the evaluation below.
    if (r.count > i95 && r.count >= 11)
        sums_of(r, r.values[i95]);
    if (r.count == 0) {
        say("not enough values.\n");
        return false;
    }
    const uint32_t average = uint32_t(r.sum / r.count);
    uint32_t deviation = 0;
    if (r.count >= 2) {
        // Mean square minus squared mean. Rounding can push it slightly below zero, which the next
        // line catches before the root.
        const double q = (r.sum_squares - r.sum * r.sum / r.count) / r.count;
        deviation = q > 0 ? uint32_t(std::sqrt(q)) : 0;
    }
    say(cl::format("%? values: %?\n", r.count,
                   cl::format("min/avg/max/dev: %,.3? / %,.3? / %,.3? / %,.3?", r.minimum, average, r.maximum,
                              deviation)));
    r.lower = r.minimum;
    // Minimum 20,000, average 22,000 and deviation 1,500 give an upper bound of 24,499 and a width
    // of 4,500 µs.
    r.upper = average + deviation + 999;
    std::string line = cl::format("normal ping is %? - %? ms", (uint64_t(r.lower) + 500) / 1000,
                                  (uint64_t(r.upper) + 500) / 1000);
    const auto above = std::upper_bound(r.values.begin(), r.values.end(), r.upper);
    const size_t in_band = above == r.values.end() ? n : size_t(above - r.values.begin()) + 1;
    line += cl::format(" (contains %#,.1?%%)", uint64_t(in_band * 1000 / n));
    r.width = r.upper - r.lower + 1;
    // A band four times narrower adds one point, capped at 7, which a width of 256 reaches. Twice
    // the samples in the band add one point as well. A width of 4,500 gives about 4.9 and 32
    // samples give 5, together 9.9: "outstanding".
    const double a = r.width == 0 || r.lower == 0 ? 0.0 : std::log(1.0 / r.width) / std::log(4.0) + 11;
    const double b = in_band >= 3 ? std::log(double(in_band)) / std::log(2.0) : 0.0;
    r.certainty = std::min(a, 7.0) + b;
    r.certainty_100 = int32_t(r.certainty * 100);
    line += cl::format(", certainty %,.1?, %,.1? = %,.1?", int64_t(10 * a), int64_t(10 * b), int64_t(10 * r.certainty));
    const char* word = " (poor)";
    r.level = 1;
    for (const quality& q : qualities) {
        if (r.certainty >= q.at_least) {
            word = q.word;
            r.level = q.level;
            break;
        }
    }
    line += word;
    r.vari_class = r.certainty >= 9.3 ? 3 : r.certainty >= 8.3 ? 2 : r.certainty >= 7.3 ? 1 : 0;
    say(line + "\n");
    return r.level >= 4 && r.count >= 5;
}

void pinger_variance_set(ping_samples& p, stat_keeper& keeper, cl::tracer* output, bool verbose, bool set)
{
    rtt_stats r;
    r.output = output;
    r.values.reserve(p.samples.size());
    // The times are copied because the evaluation sorts them, while p.samples must stay in time
    // order.
    for (const auto& s : p.samples)
        r.values.push_back(s.second);
    const bool good = rtt_value_stats(r, verbose);
    if (set && good) {
        keeper.variance = p.variance = r.width;
        if (verbose)
            cl::trace_write(output, cl::format("variance set to %,.3? ms\n", r.width));
        keeper.variance_certainty = uint32_t(r.certainty_100);
        keeper.variance_index_base = r.vari_class;
    }
    // Above 500 samples even a poor result is accepted. Otherwise at least 5 pings are requested,
    // without lowering a larger request.
    if (good || p.samples.size() > 500) {
        p.samples_at_last = uint32_t(p.samples.size());
    } else {
        p.samples_at_last = 0;
        keeper.ping_request = std::max<uint32_t>(keeper.ping_request, 5);
    }
}

void pinger_samples_trim(ping_samples& p, stat_keeper& keeper, uint32_t now_s, bool recompute)
{
    const size_t n = p.samples.size();
    // Cutting to 768 only once 1024 is exceeded trims in batches: 1,025 samples lose the oldest
    // 257.
    const size_t first = n > 1024 ? n - 768 : 0;
    size_t end = first;
    // Then samples aged 900 seconds or more go. The unsigned difference stays right even if the
    // clock value wraps.
    while (end < n && now_s - p.samples[end].first >= 900)
        ++end;
    if (end == 0)
        return;
    p.samples.erase(p.samples.begin(), p.samples.begin() + std::ptrdiff_t(end));
    const global_settings* gs = the_global_settings();
    if (recompute)
        pinger_variance_set(p, keeper, analysis_trace(), gs && gs->vari_trace, true);
}
