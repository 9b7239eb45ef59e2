// ratio.h: times two ways of doing the same work alternately over a
// benchmark's iterations and reports each per call and their ratio; or one
// way alone, per call.
//
// The clock is read around blocks of calls, not around each call: a clock
// read costs tens of nanoseconds, which would be added to both sides and
// pull the ratio of fast operations toward 1. Blocks grow until each takes
// a few microseconds, and the clock's own cost per read is measured and
// taken off each block.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace bench {

using ratio_clock = std::chrono::steady_clock;

// Calls f, keeping its result (if any) alive.
template <class F>
inline void run(F& f)
{
    if constexpr (std::is_void_v<decltype(f())>)
        f();
    else
        benchmark::DoNotOptimize(f());
}

// The cost of one clock read in ns: the median of many back-to-back pairs.
inline double clock_read_ns()
{
    std::vector<double> pairs(255);
    for (double& d : pairs) {
        const auto t0 = ratio_clock::now();
        const auto t1 = ratio_clock::now();
        d = std::chrono::duration<double, std::nano>(t1 - t0).count();
    }
    std::nth_element(pairs.begin(), pairs.begin() + pairs.size() / 2, pairs.end());
    return pairs[pairs.size() / 2];
}

// n calls of f between two clock reads; the time in ns.
template <class F>
inline double time_block(F& f, int64_t n)
{
    const auto t0 = ratio_clock::now();
    for (int64_t i = 0; i < n; ++i)
        run(f);
    return std::chrono::duration<double, std::nano>(ratio_clock::now() - t0).count();
}

// Runs the benchmark's planned calls in blocks of growing size:
// timed(n) runs and times one block of n calls on each side and returns the
// shortest side's ns. Returns the calls made; blocks and block (its size at
// the end) are set.
template <class Timed>
int64_t run_blocks(benchmark::State& state, Timed timed, int64_t& blocks, int64_t& block)
{
    constexpr double block_ns = 4000;   // clock cost under 1 % of a block
    constexpr int64_t max_block = 1024;
    // Batches never run past the planned iterations: repetitions of a
    // benchmark must run the same number.
    const int64_t planned = int64_t(state.max_iterations);
    int64_t calls = 0;
    blocks = 0;
    block = 1;
    for (;;) {
        const int64_t n = std::max<int64_t>(1, std::min(block, planned - calls));
        if (!state.KeepRunningBatch(n))
            break;
        const double shortest = timed(n);
        calls += n;
        ++blocks;
        if (block < max_block && shortest < block_ns)
            block *= 2;
    }
    return calls;
}

// Counters "ours_ns" and "theirs_ns" per call, and "ratio" = ours / theirs:
// below 1 means ours is faster; "clock_ns" is one clock read's cost (taken
// off every block) and "block" the calls per block at the end. Each
// callable's result is kept alive. The benchmark's iterations count calls
// of each callable.
template <class Ours, class Theirs>
void ratio(benchmark::State& state, Ours ours, Theirs theirs)
{
    const double clock_ns = clock_read_ns();
    double ns_ours = 0, ns_theirs = 0;
    int64_t blocks = 0, block = 1;
    const int64_t calls = run_blocks(
        state,
        [&](int64_t n) {
            const double a = time_block(ours, n);
            const double b = time_block(theirs, n);
            ns_ours += a;
            ns_theirs += b;
            return std::min(a, b);
        },
        blocks, block);
    // One clock read's cost per block on each side, never below zero.
    const double clock_total = clock_ns * double(blocks);
    ns_ours = std::max(ns_ours - clock_total, 0.0);
    ns_theirs = std::max(ns_theirs - clock_total, 0.0);
    const double n = double(std::max<int64_t>(calls, 1));
    state.counters["ours_ns"] = ns_ours / n;
    state.counters["theirs_ns"] = ns_theirs / n;
    state.counters["ratio"] = ns_theirs > 0 ? ns_ours / ns_theirs : 0;
    state.counters["clock_ns"] = clock_ns;
    state.counters["block"] = double(block);
}

// One way of doing some work alone, timed in blocks the same way: "ns" per
// call, "clock_ns" and "block" as above. For work that has nothing of its
// kind to be compared with.
template <class F>
void per_call(benchmark::State& state, F f)
{
    const double clock_ns = clock_read_ns();
    double ns = 0;
    int64_t blocks = 0, block = 1;
    const int64_t calls = run_blocks(
        state,
        [&](int64_t n) {
            const double t = time_block(f, n);
            ns += t;
            return t;
        },
        blocks, block);
    ns = std::max(ns - clock_ns * double(blocks), 0.0);
    state.counters["ns"] = ns / double(std::max<int64_t>(calls, 1));
    state.counters["clock_ns"] = clock_ns;
    state.counters["block"] = double(block);
}

}  // namespace bench
