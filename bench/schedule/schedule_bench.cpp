// schedule_bench.cpp: a sent UDP packet through the scheduler layer of a port
// in shaping state with 8 regular classes and their filters (the packet
// matches the last): classified in the limit set and queued, released by
// the drain's limit pass into its regular class and by the regular pass to
// the layer below. Beside it, the baseline: the same packet classified by
// both sets and handed on, as a port without shaping does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio.h"
#include "common/packet/headers.h"
#include "common/packet/transfer_block.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/class_command.h"
#include "driver/control/chain_parts.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/ts_schedule.h"

namespace {

struct bench_parts : chain_parts {
    bench_parts(stat_info* record, stat_keeper* line, ts_analyze* analysis)
    {
        info = record;
        keeper = line;
        analyze = analysis;
    }
};

// Keeps what reaches it, so that the one block goes round again.
class keep_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block*) override { ++count; }
    void receive(cl::transfer_block*) override { ++count; }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
    uint64_t count = 0;
};

// 192.168.0.1:40000 -> 10.0.0.7:5007, 100 bytes of payload.
cl::transfer_block* udp_block()
{
    std::vector<uint8_t> f(14 + 20 + 8 + 100, 0);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    cl::put_be16(ip + 2, uint16_t(f.size() - 14));
    ip[8] = 64;
    ip[9] = cl::ip_proto_udp;
    const uint8_t src[] = {192, 168, 0, 1}, dst[] = {10, 0, 0, 7};
    std::copy(src, src + 4, ip + 12);
    std::copy(dst, dst + 4, ip + 16);
    cl::put_be16(ip + 20, 40000);
    cl::put_be16(ip + 22, 5007);
    cl::put_be16(ip + 24, 108);
    cl::transfer_block* b = cl::transfer_block_new(uint32_t(f.size()), 1, 512, 0);
    b->append(f.data(), uint32_t(f.size()));
    ts_info_parse_frame(b);
    return b;
}

void bm_schedule_8_classes(benchmark::State& state)
{
    stat_info info{};
    info.is_routed = 1;
    info.ts_state = 2;
    stat_keeper keeper{nullptr};
    ts_analyze analysis(nullptr);
    analysis.connected = true;   // as after the port's connect, without its timers
    bench_parts parts(&info, &keeper, &analysis);
    ts_schedule scheduler(&parts);
    keep_layer below;
    scheduler.link_to(&below);
    for (int i = 0; i < 8; ++i) {
        const std::u16string n = std::u16string(u"c") + char16_t(u'0' + i);
        class_options_parse(scheduler.reg_set, (n + u" -prio " + char16_t(u'1' + i)).c_str(), nullptr, false);
        limit_command(scheduler.reg_set,
                      (u"filter -A -udp-dport " + std::u16string(u"500") + char16_t(u'0' + i) + u" -c " + n).c_str(),
                      nullptr);
    }
    cl::transfer_block* block = udp_block();
    analysis.analyze_packet(block, 0);
    ts_info& pkt = *ts_info_of(block);
    auto through_scheduler = [&] {
        ++pkt.seq;
        scheduler.send(block);
    };
    auto classify_only = [&] {
        ++pkt.seq;
        traffic_class* cls = limit_set_classify(scheduler.lim_set, pkt);
        if (!cls->is_drop)
            cls = limit_set_classify(scheduler.reg_set, pkt);
        below.send(block);
        return cls;
    };
    bench::ratio(state, through_scheduler, classify_only);
    if (below.count != 2 * uint64_t(state.iterations()) || scheduler.queued_packets != 0)
        state.SkipWithError("a packet stayed in a queue");
    if (limit_set_find_class(scheduler.reg_set, u"c7")->packets_sent != uint64_t(state.iterations()))
        state.SkipWithError("the packet did not reach the last class");
    block->release();
}
BENCHMARK(bm_schedule_8_classes);

}  // namespace

BENCHMARK_MAIN();
