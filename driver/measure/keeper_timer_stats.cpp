// keeper_timer_stats.cpp: how late the scheduler's timer runs: the keeper
// averages the intervals between its runs over 10 s and sets the port
// credit's cap from them; what the cap lost, the scheduler owes.
#include "driver/measure/stat_keeper.h"

#include <algorithm>
#include <cstdlib>

#include "common/clock/hrtime.h"
#include "common/format/tformat.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/global_settings.h"

namespace {

// Intervals outside these bounds (µs) say nothing of the timer: a run that
// followed at once, or one after the port was idle or the machine stalled.
constexpr uint32_t shortest_interval = 1000;
constexpr uint32_t longest_interval = 100'000;
// The cap is set again once the intervals add up to 10 s.
constexpr uint64_t stats_span = 10'000'000;
constexpr uint32_t least_base = 5000;
constexpr uint32_t largest_cap = 50'000;

uint64_t isqrt(uint64_t v)
{
    uint64_t root = 0;
    for (uint64_t bit = 1ull << 62; bit != 0; bit >>= 2) {
        if (v >= root + bit) {
            v -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
    }
    return root;
}

}  // namespace

uint32_t timer_deviation(const timer_stats_record& r)
{
    if (r.count <= 1)
        return 0;
    const unsigned __int128 mean_square = (unsigned __int128)r.sum * r.sum / r.count;
    if (mean_square >= r.sum_squares)
        return 0;
    return uint32_t(std::min<uint64_t>(isqrt((r.sum_squares - uint64_t(mean_square)) / r.count), 0xFFFFFFFF));
}

void stat_keeper_timer_stats(stat_keeper& k, uint32_t t)
{
    const uint32_t d = t - k.timer_last;
    k.timer_last = t;
    if (!k.timer_started) {
        k.timer_started = true;
        return;
    }
    if (d <= shortest_interval || d > longest_interval)
        return;
    timer_stats_record& r = k.timer_stats;
    r.sum += d;
    r.sum_squares += uint64_t(d) * d;
    ++r.count;
    if (r.sum <= stats_span)
        return;
    const uint64_t avg = r.sum / r.count;
    const uint32_t dev = timer_deviation(r);
    const global_settings* gs = the_global_settings();
    const uint64_t factor = gs ? gs->timer_dev_factor : 100;
    const uint32_t base = std::max(cl::timer_resolution_us(), least_base);
    const uint64_t g = avg + uint64_t(dev) * factor / 100;
    uint32_t next = base;
    if (g > base)
        next = uint32_t(std::min<uint64_t>(g, largest_cap));
    const uint32_t m = k.port_credit_max;
    if (next < m)
        next = uint32_t((uint64_t(next) + m) / 2);
    const int64_t diff = int64_t(m) - int64_t(next);
    if (diff > 0)
        k.timer_debit += uint32_t(diff);
    if (std::llabs(diff) > 2000)
        cl::trace_format(analysis_trace(), "timer diff2=%? avg=%? dev=%? cnt=%? new_time=%? settle_time=%?\n", diff, avg,
                         dev, r.count, next, k.timer_debit);
    r = {};
    k.port_credit_max = next;
}
