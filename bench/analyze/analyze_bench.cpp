// analyze_bench.cpp: the analysis layer's per-packet cost for a packet of an
// existing UDP connection (stamping, lookup, counters, rates, with and
// without the egress side's accounting), and the cost
// of the "cons" listing and the binary connection table with 10,000
// connections.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/packet/checksum.h"
#include "common/packet/tests/packet_builder.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/bin_table.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/driver_clock.h"
#include "driver/control/shared_stat_info.h"

namespace {

using packet_test::bytes;

class drop_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { pkt->release(); }
    void receive(cl::transfer_block* pkt) override { pkt->release(); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
};

// Ethernet, IPv4 and UDP headers and 100 bytes of payload.
bytes frame(uint16_t sport)
{
    bytes f(14 + 20 + 8 + 100, 'x');
    const uint8_t head[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x00, 0x50, 0x56, 0x01, 0x02, 0x03, 0x08, 0x00,
                            0x45, 0,    0,    128,  0x12, 0x34, 0x40, 0,    64,   17,   0,    0,    192,  168,
                            1,    10,   1,    2,    3,    4};
    std::memcpy(f.data(), head, sizeof head);
    packet_test::put16(f, 34, sport);
    packet_test::put16(f, 36, 4000);
    packet_test::put16(f, 38, 108);
    packet_test::put16(f, 40, 0);
    return f;
}

cl::transfer_block* block(const bytes& f)
{
    cl::transfer_block* b = cl::transfer_block_new(uint32_t(f.size()), 1, ts_info_area_size, 0);
    std::memcpy(b->own_data(), f.data(), f.size());
    b->spans()[0] = cl::tb_span{b->own_data(), f.size()};
    b->set_span_count(1);
    b->set_length(f.size());
    b->set_fill_length(uint32_t(f.size()));
    ts_info_parse_frame(b);
    return b;
}

struct port {
    stat_info status{};
    drop_layer bottom;
    ts_analyze layer{&status};

    explicit port(uint32_t connections)
    {
        the_analysis_vars() = analysis_vars{};
        the_analysis_vars().l7_detect = false;   // detection over: the steady state of a connection
        status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
        layer.link_to(&bottom);
        layer.connect(nullptr);
        for (uint32_t i = 0; i < connections; ++i)
            layer.send(block(frame(uint16_t(10000 + i))));
    }
};

// One packet of an existing connection as the port's chain handles it: the
// analysis layer's gate (clock, analysis) and, when asked, what the egress
// side does for every counted packet: its accounting (budget, day's
// statistics, traffic slots).
void packet_of_existing_connection(benchmark::State& state, bool accounting)
{
    port p(1);
    cl::transfer_block* b = block(frame(10000));
    for (auto _ : state) {
        clock_update(global_driver_clock);
        benchmark::DoNotOptimize(p.layer.analyze_packet(b, 0));
        if (accounting)
            p.layer.account_packet(*ts_info_of(b));
    }
    b->release();
    state.SetLabel(accounting ? "ns per packet, with the egress accounting" : "ns per packet");
}
void bm_packet_of_existing_connection(benchmark::State& state) { packet_of_existing_connection(state, true); }
void bm_analysis_without_accounting(benchmark::State& state) { packet_of_existing_connection(state, false); }
BENCHMARK(bm_packet_of_existing_connection);
BENCHMARK(bm_analysis_without_accounting);

void bm_cons_listing_10000(benchmark::State& state)
{
    port p(10000);
    std::string out;
    cl::string_trace sink(&out);
    cl::tracer list;
    cl::tracer_add(&list, &sink);
    for (auto _ : state) {
        out.clear();
        p.layer.command(u"cons", &list);
        benchmark::DoNotOptimize(out.data());
    }
    cl::tracer_remove(&list, &sink);
    state.SetLabel("per listing of 10000 connections");
}
BENCHMARK(bm_cons_listing_10000)->Unit(benchmark::kMillisecond);

void bm_binary_table_10000(benchmark::State& state)
{
    port p(10000);
    std::vector<uint8_t> buffer(4 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(connection_table_reply(buffer.data(), int32_t(buffer.size()), p.layer.tcp,
                                                        p.layer.udp, 0, 0, false, 0, -1));
    state.SetLabel("per full table of 10000 connections");
}
BENCHMARK(bm_binary_table_10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
