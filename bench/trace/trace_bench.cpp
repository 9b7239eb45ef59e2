// trace_bench.cpp: cost of one trace line appended to the driver build's file
// trace ring (time prefix, CR LF) against fprintf of the same line with the
// same prefix to a buffered file, reported as the ratio ours / theirs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

#include "bench/ratio.h"
#include "common/timer/passive_timer.h"
#include "common/trace/file_trace.h"

namespace {

constexpr const char* line = "tx 3: 1234567 packets of tcp/443 https from 192.168.1.20 to [2001:db8::1:0:0:1]\n";

// fprintf with the prefix that the file trace writes: "HHMMSS.mmm ".
int fprintf_line(FILE* f)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    return std::fprintf(f, "%02d%02d%02d.%03d %s", local.tm_hour, local.tm_min, local.tm_sec,
                        int(ts.tv_nsec / 1'000'000), line);
}

void bm_ring_line_vs_fprintf(benchmark::State& state)
{
    cl::passive_timer timer("slow");
    cl::file_trace trace(&timer);
    // The sizes of the default wiring; no file name, so the ring only.
    trace.set_buffer(0x40000, 0x1000000, 0x20000, true);
    char path[] = "/tmp/trace_benchXXXXXX";
    int fd = ::mkstemp(path);
    FILE* f = ::fdopen(fd, "w");
    bench::ratio(
        state,
        [&] {
            trace.write(line, true);
            return 0;
        },
        [&] { return fprintf_line(f); });
    std::fclose(f);
    ::unlink(path);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bm_ring_line_vs_fprintf);

}  // namespace

BENCHMARK_MAIN();
