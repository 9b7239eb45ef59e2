// bench_main.cpp: the entry point of the HTTP server benchmarks.
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
