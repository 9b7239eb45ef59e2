// wlimit_bench.cpp: the receive-window limiter's cost per sent ACK of a
// tracked connection: its window expanded and limited, the field rewritten
// with the checksum patched; beside it the same ACK through the layer
// switched off (the pass-through baseline).
#include <benchmark/benchmark.h>

#include <cstring>

#include "common/packet/tests/packet_builder.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/ts_wlimit.h"

namespace {

using packet_test::bytes;

// Keeps what reaches it: the same block goes down again and again.
class keep_layer final : public cl::old_connection {
public:
    // No release here: the caller sends one block every round and keeps its only reference until
    // after the loop.
    void send(cl::transfer_block*) override {}
    void receive(cl::transfer_block* pkt) override { pkt->release(); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
};
// Ends the path of the handshake frames: each is built for one pass and nobody holds it
// afterwards, so the layer releases it.
class drop_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { pkt->release(); }
    void receive(cl::transfer_block* pkt) override { pkt->release(); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
};

bytes tcp_frame(bool rx, uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window, const bytes& options)
{
    bytes t = packet_test::tcp_header(rx ? 80 : 5000, rx ? 5000 : 80, seq, ack, flags, window, options);
    return rx ? packet_test::ethernet(0x0800, packet_test::ipv4(6, t, {10, 0, 0, 2}, {192, 168, 1, 10}))
              : packet_test::ethernet(0x0800, packet_test::ipv4(6, t, {192, 168, 1, 10}, {10, 0, 0, 2}));
}

// Copies the frame into the block's own storage and describes it by one span; span and lengths are
// set before the parse. The caller gets the reference and must release it or send it to a layer
// that does.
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

struct parts : chain_parts {};

// Both benchmarks run this same setup and loop; only the layer's enabled flag differs, so the
// difference of their times is the cost of the rewrite.
void window_rewrite(benchmark::State& state, bool on)
{
    clock_update(global_driver_clock);
    // These variables are global: resetting them gives each run the same start, whatever ran
    // before.
    the_analysis_vars() = analysis_vars{};
    the_tcp_vars() = tcp_vars{};
    stat_info status{};
    status.ts_state = 2;
    status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
    drop_layer bottom;
    ts_analyze layer{&status};
    stat_keeper keeper{nullptr};
    keeper.rx_regulating = true;
    limit_set set;
    set.default_class.is_builtin = true;
    set.classes.push_back(&set.default_class);
    parts p;
    p.info = &status;
    p.keeper = &keeper;
    p.analyze = &layer;
    p.regular_set = &set;
    layer.link_to(&bottom);
    layer.connect(nullptr);
    // A no-op, then window scale (kind 3, length 3) with shift 2.
    const bytes ws{1, 3, 3, 2};
    // A full handshake through the analysis layer creates the connection: SYN 1000, SYN-ACK 5000
    // acknowledging 1001, ACK 5001.
    layer.send(block(tcp_frame(false, 1000, 0, 0x02, 65535, ws)));
    layer.receive(block(tcp_frame(true, 5000, 1001, 0x12, 65535, ws)));
    layer.send(block(tcp_frame(false, 1001, 5001, 0x10, 16384, {})));
    tcp_con* con = layer.tcp.begin()->second;
    // With shift 2 the ACK's field of 16384 means 65536 bytes, which is above this 40000.
    set_limwin(*con, 40000);

    keep_layer keep;
    ts_wlimit wl(&p, nullptr);
    wl.enabled = on ? 1 : 0;
    wl.link_to(&keep);
    // An ACK of the connection as the analysis layer leaves it.
    cl::transfer_block* ack = block(tcp_frame(false, 1001, 5001, 0x10, 16384, {}));
    // This block skips the analysis layer, so its connection and packet links are set by hand.
    ts_info_of(ack)->tcp = con;
    ts_info_of(ack)->packet = ack;
    // Offset 14 of the TCP header holds the window, 16 the checksum.
    uint8_t* field = ts_info_of(ack)->entry.parse.transport_header + 14;
    uint8_t original[4];
    std::memcpy(original, field, 4);   // window and checksum
    for (auto _ : state) {
        // Undoes the previous round's rewrite; otherwise later rounds would start from an already
        // limited window. The baseline pays for the copy too.
        std::memcpy(field, original, 4);
        con->rx.lim_winend = 5001;
        wl.send(ack);
        benchmark::DoNotOptimize(field[0]);
    }
    ack->release();
    layer.tcp.clear();
    state.SetLabel(on ? "ns per ACK, window rewritten" : "ns per ACK, layer switched off (baseline)");
}
void bm_wlimit_ack_rewrite(benchmark::State& state) { window_rewrite(state, true); }
void bm_wlimit_ack_baseline(benchmark::State& state) { window_rewrite(state, false); }
BENCHMARK(bm_wlimit_ack_rewrite);
BENCHMARK(bm_wlimit_ack_baseline);

}  // namespace

BENCHMARK_MAIN();
