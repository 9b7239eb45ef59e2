// ping_variance.h: a pinger's round-trip samples and the line variance made
// from them: the samples collected per slot, aged and trimmed, and the
// statistics (normal band, certainty, quality) whose band width becomes the
// keeper's variance.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace cl {
class tracer;
}
class stat_keeper;

// One pinger's samples: pending round-trip times (µs) until the slot's
// commit, then (time in s, µs) pairs, oldest first.
struct ping_samples {
    uint32_t pending[3] = {};
    uint32_t pending_count = 0;
    std::vector<std::pair<uint32_t, uint32_t>> samples;
    uint32_t samples_at_last = 0;   // sample count at the last computation
    uint32_t variance = 0;          // µs

    // A round-trip time of an answer; at most three wait for the commit.
    void add_pending(uint32_t rtt_us);
    // Once per slot: keep appends the pending times at now_s; they go in any case.
    void commit(bool keep, uint32_t now_s);
};

// The statistics of one computation.
struct rtt_stats {
    std::vector<uint32_t> values;
    uint32_t minimum = 0xFFFFFFFF, maximum = 0, count = 0;
    double sum = 0, sum_squares = 0;
    double certainty = 0;
    cl::tracer* output = nullptr;
    double percentile = 95.0;
    uint32_t level = 1, vari_class = 0;
    uint32_t lower = 0, upper = 0, width = 0;
    int32_t certainty_100 = 0;
};

// True when the band is good enough to use (quality at least "good" from at
// least 5 values); verbose prints the report to the record's output.
bool rtt_value_stats(rtt_stats& r, bool verbose);
// Computes the samples' statistics and, with set and a usable result, makes
// the band width the keeper's variance.
void pinger_variance_set(ping_samples& p, stat_keeper& keeper, cl::tracer* output, bool verbose, bool set);
// Drops samples 900 s old and more (of the newest 768 when more than 1024
// are held); with recompute and anything dropped the variance is computed
// again (traced when the global vari_trace is on).
void pinger_samples_trim(ping_samples& p, stat_keeper& keeper, uint32_t now_s, bool recompute);
