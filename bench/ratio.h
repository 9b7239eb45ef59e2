// ratio.h: times two ways of doing the same work alternately over a
// benchmark's iterations and reports each per call and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <type_traits>

namespace bench {

// Calls f, keeping its result (if any) alive.
template <class F>
inline void run(F& f)
{
    if constexpr (std::is_void_v<decltype(f())>)
        f();
    else
        benchmark::DoNotOptimize(f());
}

// Counters "ours_ns" and "theirs_ns" per call, and "ratio" = ours / theirs:
// below 1 means ours is faster. Each callable's result is kept alive.
template <class Ours, class Theirs>
void ratio(benchmark::State& state, Ours ours, Theirs theirs)
{
    using clock = std::chrono::steady_clock;
    clock::duration t_ours{}, t_theirs{};
    for (auto _ : state) {
        auto t0 = clock::now();
        run(ours);
        auto t1 = clock::now();
        run(theirs);
        auto t2 = clock::now();
        t_ours += t1 - t0;
        t_theirs += t2 - t1;
    }
    const double n = double(state.iterations());
    state.counters["ours_ns"] = std::chrono::duration<double, std::nano>(t_ours).count() / n;
    state.counters["theirs_ns"] = std::chrono::duration<double, std::nano>(t_theirs).count() / n;
    state.counters["ratio"] = double(t_ours.count()) / double(t_theirs.count());
}

}  // namespace bench
