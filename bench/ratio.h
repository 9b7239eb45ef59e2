// ratio.h: times two or more ways of doing the same work alternately over a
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
#include <array>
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

// Several ways of doing work timed alternately, block by block, in the
// order given: the ns per call of each, measured in the same blocks of the
// same run, so that a ratio between any two holds while the machine's speed
// drifts. "clock_ns" is one clock read's cost (taken off every block) and
// "block" the calls per block at the end. Each callable's result is kept
// alive; the benchmark's iterations count calls of each callable.
template <class... F>
std::array<double, sizeof...(F)> interleaved(benchmark::State& state, F... f)
{
    constexpr size_t ways = sizeof...(F);
    const double clock_ns = clock_read_ns();
    std::array<double, ways> ns{};
    int64_t blocks = 0, block = 1;
    const int64_t calls = run_blocks(
        state,
        [&](int64_t n) {
            std::array<double, ways> t{};
            size_t i = 0;
            ((t[i++] = time_block(f, n)), ...);
            for (size_t k = 0; k < ways; ++k)
                ns[k] += t[k];
            return *std::min_element(t.begin(), t.end());
        },
        blocks, block);
    // One clock read's cost per block on each side, never below zero.
    const double clock_total = clock_ns * double(blocks);
    const double n = double(std::max<int64_t>(calls, 1));
    for (double& x : ns)
        x = std::max(x - clock_total, 0.0) / n;
    state.counters["clock_ns"] = clock_ns;
    state.counters["block"] = double(block);
    return ns;
}

// Counters "ours_ns" and "theirs_ns" per call, and "ratio" = ours / theirs:
// below 1 means ours is faster; "clock_ns" and "block" as above.
template <class Ours, class Theirs>
void ratio(benchmark::State& state, Ours ours, Theirs theirs)
{
    const auto ns = interleaved(state, ours, theirs);
    state.counters["ours_ns"] = ns[0];
    state.counters["theirs_ns"] = ns[1];
    state.counters["ratio"] = ns[1] > 0 ? ns[0] / ns[1] : 0;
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
