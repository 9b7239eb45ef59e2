// trace_bench.cpp: cost of one trace line appended to the driver build's file
// trace ring (time prefix, CR LF) against fprintf of the same line with the
// same prefix to a buffered file, reported as the ratio ours / theirs; the
// cost of a line through a tracer list, alone and with writers on other
// threads; and the line rate that a writer at DISPATCH_LEVEL can keep up while
// the ring and its flush job on the "slow" timer write the file without
// overflow.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "bench/ratio.h"
#include "common/timer/passive_timer.h"
#include "common/trace/file_trace.h"
#include "platform/machine/test_root.h"
#include "platform/nt/irql.h"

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

// A sink that only counts, so that a write through a list costs the list's
// own work (and one virtual call) and no sink work to speak of.
struct counting_sink final : cl::trace_base {
    std::atomic<uint64_t> writes{0};
    void write(std::string_view, bool) override { writes.fetch_add(1, std::memory_order_relaxed); }
    void flush(bool) override {}
};

cl::tracer bench_list;
counting_sink bench_counter;

// One line through a list of one counting sink, from 1 and from 4 threads at
// once: the cost a writer pays for the list itself.
void bm_list_write(benchmark::State& state)
{
    if (state.thread_index() == 0)
        cl::tracer_add(&bench_list, &bench_counter);
    for (auto _ : state)
        cl::trace_write(&bench_list, line);
    if (state.thread_index() == 0)
        cl::tracer_remove(&bench_list, &bench_counter);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bm_list_write)->Threads(1)->Threads(4)->UseRealTime();

// One line through a list that holds the file trace ring, as the trace list
// of the driver does; per line against a write straight to the ring. The
// ring does not grow, so every line meets it in the same state.
void bm_list_line_vs_ring_line(benchmark::State& state)
{
    cl::passive_timer timer("slow");
    cl::file_trace trace(&timer);
    trace.set_buffer(0x40000, 0x40000, 0x20000, true);
    cl::tracer list;
    cl::tracer_add(&list, &trace);
    bench::ratio(
        state, [&] { cl::trace_write(&list, line); }, [&] { trace.write(line, true); });
    cl::tracer_remove(&list, &trace);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bm_list_line_vs_ring_line);

// Writes lines at a steady rate for a while from DISPATCH_LEVEL, where no
// write touches the file; true when the file shows no overflow marker.
bool keeps_up(double lines_per_second, std::chrono::milliseconds run)
{
    machine::test_root root;
    cl::passive_timer timer("slow");
    bool clean;
    {
        cl::file_trace trace(&timer);
        trace.set_buffer(0x40000, 0x1000000, 0x20000, true);
        trace.set_file_name(u"C:\\trace.txt");
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        const auto step = std::chrono::duration<double>(1.0 / lines_per_second);
        for (uint64_t i = 0;; ++i) {
            auto due = start + std::chrono::duration_cast<clock::duration>(step * double(i));
            auto now = clock::now();
            if (now - start >= run)
                break;
            while (now < due)
                now = clock::now();
            nt::kirql old = nt::raise_to_dispatch();
            trace.write(line, true);
            nt::lower_irql(old);
        }
        trace.stop();
        std::ifstream in(root.path() / "c" / "trace.txt", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        clean = !text.empty() && text.find("buffer overflow") == std::string::npos;
    }
    timer.stop_thread(5000);
    return clean;
}

// Doubles the rate from 10,000 lines/s until the ring overflows; reports the
// last rate that did not ("lines_per_s").
void bm_sustained_lines_without_overflow(benchmark::State& state)
{
    double best = 0;
    for (auto _ : state) {
        for (double rate = 10'000; rate <= 5'120'000; rate *= 2) {
            if (!keeps_up(rate, std::chrono::milliseconds(2200)))
                break;
            best = rate;
        }
    }
    state.counters["lines_per_s"] = best;
}

BENCHMARK(bm_sustained_lines_without_overflow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
