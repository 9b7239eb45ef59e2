// pool_bench.cpp: nonpaged_alloc/nonpaged_free (guard words, fills and
// statistics under a spin lock) against plain malloc/free, for block sizes
// of small objects and packets.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "driver/common/runtime.h"

namespace {

void bm_nonpaged_alloc_free(benchmark::State& state)
{
    rt::pool_stats stats;
    size_t n = size_t(state.range(0));
    for (auto _ : state) {
        void* p = rt::nonpaged_alloc(&stats, n);
        benchmark::DoNotOptimize(p);
        rt::nonpaged_free(&stats, p);
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_malloc_free(benchmark::State& state)
{
    size_t n = size_t(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(n);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bm_nonpaged_alloc_free)->Arg(32)->Arg(256)->Arg(1514)->Arg(4097);
BENCHMARK(bm_malloc_free)->Arg(32)->Arg(256)->Arg(1514)->Arg(4097);

}  // namespace

BENCHMARK_MAIN();
