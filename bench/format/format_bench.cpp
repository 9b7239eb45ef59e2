// format_bench.cpp: a typical trace line (two integers, a string, an IPv4 and
// an IPv6 address) formatted by the "%?" engine against snprintf and against
// {fmt}. The *_ratio rows report ours / theirs in the counter "ratio": below 1
// means the engine is faster. Neither snprintf nor {fmt} prints addresses, so
// both get the same help: the IPv4 bytes as numbers, the IPv6 text from
// inet_ntop.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "bench/ratio.h"
#include "common/format/format.h"

namespace {

// One fixed set of values is turned into the same kind of trace line by three formatters, and
// their costs are compared. Each formatter has a function that writes the full line into a
// caller's buffer and one for a plain line without addresses; the engine and {fmt} also have one
// that returns a string. The benchmarks below either time one function alone or hand two of them
// to bench::ratio, the engine first. A change to the wording of a line has to be made in all its
// variants, or the ratios compare different work.
struct line_values {
    int32_t port = 3;
    uint64_t packets = 1'234'567;
    std::string what = "tcp/443 https";
    cl::ip_adr from{{192, 168, 1, 20}};
    // Two zero runs of equal length: inet_ntop shortens the first and gives 2001:db8::1:0:0:1.
    cl::ipv6_adr to = cl::ipv6_adr::from_groups({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1});
};

const line_values values;
// Room to spare, so truncation plays no part: the full line from snprintf is 80 characters, the
// plain one 39.
constexpr size_t line_size = 160;

size_t engine_into_buffer(char* buf)
{
    return cl::format_buf(buf, line_size, "tx %?: %? packets of %? from %? to %#?\n", values.port,
                          values.packets, values.what, values.from, values.to);
}

std::string engine_into_string()
{
    return cl::format("tx %?: %? packets of %? from %? to %#?\n", values.port, values.packets, values.what,
                      values.from, values.to);
}

size_t snprintf_into_buffer(char* buf)
{
    // INET6_ADDRSTRLEN counts the terminator, so any IPv6 text fits. The conversion is part of the
    // measured cost.
    char v6[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, values.to.b.data(), v6, sizeof v6);
    const auto& a = values.from.b;
    // The cast is needed because uint64_t is unsigned long on 64-bit Linux, while %llu expects
    // unsigned long long.
    int n = std::snprintf(buf, line_size, "tx %d: %llu packets of %s from %u.%u.%u.%u to [%s]\n", values.port,
                          (unsigned long long)values.packets, values.what.c_str(), a[0], a[1], a[2], a[3], v6);
    return size_t(n);
}

size_t fmt_into_buffer(char* buf)
{
    char v6[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, values.to.b.data(), v6, sizeof v6);
    const auto& a = values.from.b;
    // format_to_n writes no terminator. The limit of 159 keeps the last byte free, so the zero
    // stored at r.out stays inside the buffer even for a cut line; r.size is the length before any
    // cut.
    auto r = fmt::format_to_n(buf, line_size - 1, "tx {}: {} packets of {} from {}.{}.{}.{} to [{}]\n",
                              values.port, values.packets, values.what, a[0], a[1], a[2], a[3], v6);
    *r.out = 0;
    return r.size;
}

// At 80 characters the result outgrows the inline storage of the usual std::string, so a heap
// allocation is part of the cost.
std::string fmt_into_string()
{
    char v6[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, values.to.b.data(), v6, sizeof v6);
    const auto& a = values.from.b;
    return fmt::format("tx {}: {} packets of {} from {}.{}.{}.{} to [{}]\n", values.port, values.packets,
                       values.what, a[0], a[1], a[2], a[3], v6);
}

// The same line without its addresses: the engine's cost on plain numbers
// and text, where the others need no help.
size_t engine_plain(char* buf)
{
    return cl::format_buf(buf, line_size, "tx %?: %? packets of %?\n", values.port, values.packets, values.what);
}

size_t snprintf_plain(char* buf)
{
    return size_t(std::snprintf(buf, line_size, "tx %d: %llu packets of %s\n", values.port,
                                (unsigned long long)values.packets, values.what.c_str()));
}

size_t fmt_plain(char* buf)
{
    auto r = fmt::format_to_n(buf, line_size - 1, "tx {}: {} packets of {}\n", values.port, values.packets,
                              values.what);
    *r.out = 0;
    return r.size;
}

// The buffer is set up once, outside the loop; passing the returned length to DoNotOptimize keeps
// the result in use.
void bm_format_line_engine_buffer(benchmark::State& state)
{
    char buf[line_size];
    for (auto _ : state)
        benchmark::DoNotOptimize(engine_into_buffer(buf));
}

void bm_format_line_snprintf_buffer(benchmark::State& state)
{
    char buf[line_size];
    for (auto _ : state)
        benchmark::DoNotOptimize(snprintf_into_buffer(buf));
}

void bm_format_line_fmt_buffer(benchmark::State& state)
{
    char buf[line_size];
    for (auto _ : state)
        benchmark::DoNotOptimize(fmt_into_buffer(buf));
}

// The first callable is the numerator, so swapping the two would invert the ratio. Each side
// writes to its own buffer.
void bm_format_line_ratio_to_snprintf(benchmark::State& state)
{
    char a[line_size], b[line_size];
    bench::ratio(state, [&] { return engine_into_buffer(a); }, [&] { return snprintf_into_buffer(b); });
}

void bm_format_line_ratio_to_fmt(benchmark::State& state)
{
    char a[line_size], b[line_size];
    bench::ratio(state, [&] { return engine_into_buffer(a); }, [&] { return fmt_into_buffer(b); });
}

// Both sides build a new string for each call, so allocation counts for both.
void bm_format_string_ratio_to_fmt(benchmark::State& state)
{
    bench::ratio(state, [] { return engine_into_string(); }, [] { return fmt_into_string(); });
}

void bm_format_plain_ratio_to_snprintf(benchmark::State& state)
{
    char a[line_size], b[line_size];
    bench::ratio(state, [&] { return engine_plain(a); }, [&] { return snprintf_plain(b); });
}

void bm_format_plain_ratio_to_fmt(benchmark::State& state)
{
    char a[line_size], b[line_size];
    bench::ratio(state, [&] { return engine_plain(a); }, [&] { return fmt_plain(b); });
}

}  // namespace

BENCHMARK(bm_format_line_engine_buffer);
BENCHMARK(bm_format_line_snprintf_buffer);
BENCHMARK(bm_format_line_fmt_buffer);
BENCHMARK(bm_format_line_ratio_to_snprintf);
BENCHMARK(bm_format_line_ratio_to_fmt);
BENCHMARK(bm_format_string_ratio_to_fmt);
BENCHMARK(bm_format_plain_ratio_to_snprintf);
BENCHMARK(bm_format_plain_ratio_to_fmt);

// The macro defines main, which has to stand outside the unnamed namespace to be the program's
// entry point.
BENCHMARK_MAIN();
