// time_bench.cpp: what the clocks and timers of the common library cost, set
// against the host's plain clock_gettime(CLOCK_MONOTONIC): a tick read, a read
// of the high-resolution clock, and arming plus cancelling a one-shot job on
// a running passive timer. Counter "ratio" = ours / clock_gettime.
#include <benchmark/benchmark.h>

#include <ctime>

#include "bench/ratio.h"
#include "common/clock/hrtime.h"
#include "common/time/tick.h"
#include "common/timer/passive_timer.h"

namespace {

uint64_t host_clock()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1'000'000'000 + uint64_t(ts.tv_nsec);
}

void tick_read(benchmark::State& state)
{
    bench::ratio(state, [] { return cl::tick_count(); }, host_clock);
}

void hrtime_read(benchmark::State& state)
{
    cl::hrtime_now();   // the first read chooses the source, outside the timing
    bench::ratio(state, [] { return cl::hrtime_now(); }, host_clock);
}

void arm_and_cancel_one_shot(benchmark::State& state)
{
    cl::passive_timer timer("bench");
    timer.start_thread();
    cl::timer_handle h{nullptr};
    bench::ratio(state,
                 [&] {
                     cl::add_timer(&timer, &h, [] {}, 300000, cl::timer_one_shot);
                     return cl::cancel_timer(&h, false, false);
                 },
                 host_clock);
    timer.stop_thread(5000);
}

BENCHMARK(tick_read);
BENCHMARK(hrtime_read);
BENCHMARK(arm_and_cancel_one_shot);

}  // namespace

BENCHMARK_MAIN();
