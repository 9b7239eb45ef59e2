// keeper_bench.cpp: what the statistics keeper adds to every packet: the
// line size under the counting method (pppoe cells and raw IP) and the
// accounting of a received and of a sent packet in the slot of their time,
// each beside a baseline that adds the packet's lengths to plain counters.
// Target: at most 50 ns per packet.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench/ratio.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"

namespace {

// A port's chain parts with an analysis layer that names the port's
// section: the keeper counts only for a port with a section.
struct bench_chain : chain_parts {
    stat_info block{};
    std::unique_ptr<ts_analyze> layer;
    std::unique_ptr<stat_keeper> owned;
    bench_chain()
    {
        info = &block;
        owned = std::make_unique<stat_keeper>(this);
        keeper = owned.get();
        layer = std::make_unique<ts_analyze>(this, nullptr, nullptr);
        analyze = layer.get();
        layer->select_section(u"bench");
    }
    ~bench_chain()
    {
        owned.reset();
        layer.reset();
        var_table_clear(variables);
    }
};

ts_info packet(uint16_t ip_len, bool received)
{
    ts_info info;
    info.flags = uint8_t((received ? tsf_received : 0) | tsf_ordinary | tsf_segment);
    info.entry.parse.ip_length = ip_len;
    info.entry.parse.kind = cl::packet_info::kind_ipv4 | cl::packet_info::kind_tcp;
    info.entry.reader_position = 14;
    info.entry.parse.payload_offset = 14 + 40;
    info.wire_total = ip_len;
    info.line_word = ping_kind_none;
    return info;
}

struct counters {
    uint64_t line = 0, ip = 0;
};

void wire_size(benchmark::State& state, uint32_t method)
{
    std::unique_ptr<estimator_base> e;
    estimator_create(e, method);
    const estimator_packet p = estimator_packet_of(packet(1500, true));
    counters c;
    bench::ratio(
        state, [&] { return e->wire_size(p); },
        [&] {
            c.line += p.ip_len;
            return c.line;
        });
}

void accounting(benchmark::State& state, bool received)
{
    bench_chain chain;
    stat_keeper& keeper = *chain.keeper;
    ts_info info = packet(1500, received);
    info.line_word |= 1536u << 4;
    uint64_t t = keeper.history.window_start;
    counters c;
    bench::ratio(
        state,
        [&] {
            info.time_us = t += 97;   // about 10,000 packets per slot
            if (received)
                keeper.account_packet(info);
            else
                keeper.account_egress(info);
        },
        [&] {
            c.line += info.line_word >> 4;
            c.ip += info.wire_total;
            return c.ip;
        });
}

}  // namespace

BENCHMARK_CAPTURE(wire_size, pppoe, 1u);
BENCHMARK_CAPTURE(wire_size, raw_ip, 5u);
BENCHMARK_CAPTURE(accounting, received, true);
BENCHMARK_CAPTURE(accounting, sent, false);
BENCHMARK_MAIN();
