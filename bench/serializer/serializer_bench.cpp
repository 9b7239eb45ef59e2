// serializer_bench.cpp: a port's serializer on its hot paths: the latency of
// an item that an idle serializer runs inline (a packet down to the layer
// below, and a callback), and the throughput of posted items from one and
// from four posting threads, run by the posters or by the worker threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "common/packet/transfer_block.h"
#include "common/timer/passive_timer.h"
#include "driver/common/serializer.h"
#include "platform/nt/irql.h"

namespace {

// The layer below the serializer: takes the packet and drops its reference.
class sink_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { pkt->release(); }
    void receive(cl::transfer_block* pkt) override { pkt->release(); }
    void connect(cl::message* msg) override {}
    void disconnect(cl::message* msg) override {}
};

std::atomic<uint64_t> executed{0};
void count_item(void*, uintptr_t) { executed.fetch_add(1, std::memory_order_relaxed); }

// One port for the whole run: four workers started on a "fast" timer.
struct bench_port {
    cl::passive_timer fast{"fast"};
    sink_layer sink;
    std::unique_ptr<cl::serializer> s;
    bench_port()
    {
        s.reset(new cl::serializer(std::min(4u, nt::active_processor_count()), &fast));
        s->link_to(&sink);
        fast.shutdown(0);   // the workers run
    }
};

bench_port& port()
{
    static bench_port p;
    return p;
}

void bm_inline_packet(benchmark::State& state)
{
    cl::serializer* s = port().s.get();
    cl::transfer_block* pkt = cl::transfer_block_new(1514, 1, 288, 0);
    for (auto _ : state) {
        pkt->add_ref();   // the sink drops it again
        s->send(pkt);
    }
    pkt->release();
    state.SetItemsProcessed(state.iterations());
}

void bm_inline_callback(benchmark::State& state)
{
    cl::serializer* s = port().s.get();
    for (auto _ : state)
        cl::serializer_post(s, cl::serializer_mode::run_if_idle, count_item, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}

// Posters keep at most this many items ahead of the runners, so the figure
// is the rate at which items are run, not the rate at which a queue grows.
constexpr uint64_t window = 4096;
std::atomic<uint64_t> posted{0};

void bm_posted_items(benchmark::State& state)
{
    cl::serializer* s = port().s.get();
    auto mode = cl::serializer_mode(state.range(0));
    for (auto _ : state) {
        uint64_t n = posted.fetch_add(1, std::memory_order_relaxed) + 1;
        cl::serializer_post(s, mode, count_item, nullptr, 0);
        while (n > executed.load(std::memory_order_relaxed) + window)
            std::this_thread::yield();
    }
    // Everything posted has run before the next benchmark starts.
    while (executed.load() < posted.load())
        std::this_thread::yield();
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(bm_inline_packet);
BENCHMARK(bm_inline_callback);
// Mode 0: queue and run (commands); mode 2: queue and wake a worker.
BENCHMARK(bm_posted_items)->ArgName("mode")->Arg(0)->Arg(2)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
