// packet_bench.cpp: the size-class allocator, the Internet checksum and the
// JSON writer against the plain ways of doing the same work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "common/json/json.h"
#include "common/packet/checksum.h"
#include "driver/common/bin_allocator.h"

namespace {

// Packet-sized blocks: 64 to 1600 bytes in a fixed mix, allocated in bursts
// of 32 and released, as a queue of packets would be.
constexpr size_t burst = 32;
const std::vector<size_t>& sizes()
{
    static const std::vector<size_t> s = [] {
        std::vector<size_t> v;
        // The remainder runs from 0 to 1536, hence the range. The first blocks are 64, 803, 1542
        // and 744 bytes: for i = 3, 2217 % 1537 is 680, plus 64.
        for (size_t i = 0; i < burst; ++i) v.push_back(64 + (i * 739) % 1537);
        return v;
    }();
    return s;
}

// One allocator for all benchmark threads, so the four-thread run has them allocate from and free
// to the same object at once.
cl::bin_allocator& shared_allocator()
{
    static cl::bin_allocator a;
    return a;
}

void bm_alloc_bin(benchmark::State& state)
{
    cl::bin_allocator& a = shared_allocator();
    void* held[burst];
    for (auto _ : state) {
        // The whole burst is held before anything is freed, so 32 blocks per thread are live
        // together; freeing each one at once could let a single block be reused over and over.
        for (size_t i = 0; i < burst; ++i) held[i] = a.alloc(sizes()[i]);
        benchmark::DoNotOptimize(held);
        for (size_t i = 0; i < burst; ++i) a.free(held[i]);
    }
    // An item is one block allocated and freed, so each pass counts as 32.
    state.SetItemsProcessed(int64_t(state.iterations() * burst));
}

void bm_alloc_malloc(benchmark::State& state)
{
    void* held[burst];
    for (auto _ : state) {
        for (size_t i = 0; i < burst; ++i) held[i] = std::malloc(sizes()[i]);
        benchmark::DoNotOptimize(held);
        for (size_t i = 0; i < burst; ++i) std::free(held[i]);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * burst));
}

BENCHMARK(bm_alloc_bin)->Threads(1)->Threads(4);
BENCHMARK(bm_alloc_malloc)->Threads(1)->Threads(4);

std::vector<uint8_t> packet_1500()
{
    std::vector<uint8_t> p(1500);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 131 + 7);
    return p;
}

// The plain way: one 16-bit word at a time.
uint16_t plain_checksum(const uint8_t* p, size_t n)
{
    // Carries gather in the upper half until they are folded in below. For 1500 bytes the sum is
    // at most 750 * 65535 = 49,151,250, well within 32 bits.
    uint32_t sum = 0;
    // Words are read low byte first: the test packet starts with 7 and 138, which gives 7 + 138 *
    // 256 = 35335.
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] | p[i + 1] << 8);
    // An odd last byte counts as the low half of a word whose high half is zero.
    if (n & 1) sum += p[n - 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

void bm_checksum_ours(benchmark::State& state)
{
    const auto p = packet_1500();
    for (auto _ : state) benchmark::DoNotOptimize(cl::inet_checksum(0, p.data(), p.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * p.size()));
}

void bm_checksum_plain_loop(benchmark::State& state)
{
    const auto p = packet_1500();
    // The plain loop is visible to the compiler here; letting the pointer escape keeps it from
    // working out the sum from bytes it knows.
    benchmark::DoNotOptimize(p.data());
    for (auto _ : state) benchmark::DoNotOptimize(plain_checksum(p.data(), p.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * p.size()));
}

BENCHMARK(bm_checksum_ours);
BENCHMARK(bm_checksum_plain_loop);

// A status object of 50 fields: numbers, texts, 64-bit counters and flags.
struct status {
    int ints[20];
    std::string texts[10];
    uint64_t counters[10];
    bool flags[10];
    std::string names[50];
    status()
    {
        for (int i = 0; i < 20; ++i) ints[i] = i * 1234 - 5000;
        for (int i = 0; i < 10; ++i) texts[i] = "adapter " + std::to_string(i);
        // From i = 4 on (5,000,000,035) the values exceed 32 bits, so both writers must handle
        // full 64-bit numbers.
        for (int i = 0; i < 10; ++i) counters[i] = 1000000007ull * uint64_t(i + 1);
        for (int i = 0; i < 10; ++i) flags[i] = i % 3 == 0;
        for (int i = 0; i < 50; ++i) names[i] = "field_" + std::to_string(i);
    }
};

std::string json_of(const status& s)
{
    cl::jformat d(true);
    d.add(cl::jbrace_open);
    for (int i = 0; i < 20; ++i) d.add(cl::jnv(s.names[i], s.ints[i]));
    for (int i = 0; i < 10; ++i) d.add(cl::jnv(s.names[20 + i], s.texts[i]));
    for (int i = 0; i < 10; ++i) d.add(cl::jnv(s.names[30 + i], s.counters[i]));
    for (int i = 0; i < 10; ++i) d.add(cl::jnv(s.names[40 + i], s.flags[i]));
    d.add(cl::jbrace_close);
    return d.str();
}

// Texts are copied without escaping, which holds only because the values in status need none.
// snprintf returns the length it wanted, so the total must stay below the buffer's 4096 bytes;
// these 50 fields take under 1000.
std::string snprintf_of(const status& s)
{
    char buffer[4096];
    size_t at = 0;
    at += size_t(std::snprintf(buffer + at, sizeof buffer - at, "{"));
    for (int i = 0; i < 20; ++i)
        at += size_t(std::snprintf(buffer + at, sizeof buffer - at, "%s\"%s\":%d", i ? "," : "", s.names[i].c_str(),
                                   s.ints[i]));
    for (int i = 0; i < 10; ++i)
        at += size_t(std::snprintf(buffer + at, sizeof buffer - at, ",\"%s\":\"%s\"", s.names[20 + i].c_str(),
                                   s.texts[i].c_str()));
    for (int i = 0; i < 10; ++i)
        at += size_t(std::snprintf(buffer + at, sizeof buffer - at, ",\"%s\":%llu", s.names[30 + i].c_str(),
                                   static_cast<unsigned long long>(s.counters[i])));
    for (int i = 0; i < 10; ++i)
        at += size_t(std::snprintf(buffer + at, sizeof buffer - at, ",\"%s\":%s", s.names[40 + i].c_str(),
                                   s.flags[i] ? "true" : "false"));
    at += size_t(std::snprintf(buffer + at, sizeof buffer - at, "}"));
    return std::string(buffer, at);
}

// Reported as ours_ns, theirs_ns and ratio (below 1: the writer is faster).
void bm_json_50_fields_vs_snprintf(benchmark::State& state)
{
    const status s;
    // The times compare only if both sides produce the same bytes, so field order, commas and
    // spacing must match; a change to one function needs the same change in the other.
    if (json_of(s) != snprintf_of(s)) {
        state.SkipWithError("the two texts differ");
        return;
    }
    bench::ratio(state, [&] { return json_of(s); }, [&] { return snprintf_of(s); });
}

BENCHMARK(bm_json_50_fields_vs_snprintf);

}  // namespace

BENCHMARK_MAIN();
