// classify_bench.cpp: a sent TCP packet classified by the regular class set
// of a port holding 50 filters of mixed conditions (ports, port lists,
// addresses, protocols, lengths, flags, direction, TOS, TTL), the packet
// matching only the last one, so that the walk tries every filter.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "common/packet/headers.h"
#include "common/packet/transfer_block.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/rules/class_command.h"
#include "driver/classify/rules/limit_set.h"
#include "driver/classify/rules/rule_address.h"
#include "driver/classify/rules/rule_header.h"

namespace {

// 192.168.0.1:40000 -> 10.0.0.7:443, 60 bytes of payload.
std::vector<uint8_t> tcp_packet()
{
    std::vector<uint8_t> p(20 + 20 + 60, 0);
    p[0] = 0x45;
    p[2] = 0;
    p[3] = uint8_t(p.size());
    p[6] = 0x40;
    p[8] = 64;
    p[9] = cl::ip_proto_tcp;
    const uint8_t src[] = {192, 168, 0, 1}, dst[] = {10, 0, 0, 7};
    std::copy(src, src + 4, p.begin() + 12);
    std::copy(dst, dst + 4, p.begin() + 16);
    uint8_t* t = p.data() + 20;
    cl::put_be16(t, 40000);
    cl::put_be16(t + 2, 443);
    t[12] = 5 << 4;
    t[13] = 0x18;
    return p;
}

cl::dual_ip_adr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return cl::dual_ip_adr::from(cl::ip_adr{{a, b, c, d}}); }
cl::dual_ip_adr v4_mask(uint8_t bits)
{
    cl::dual_ip_adr m;
    m.b.fill(0xff);
    const uint32_t mask = bits ? ~uint32_t(0) << (32 - bits) : 0;
    cl::put_be32(m.b.data() + 12, mask);
    return m;
}

// Filter i of 50: conditions that this packet fails somewhere in the list,
// except for the last filter.
void add_filters(limit_set& set, traffic_class* cls)
{
    for (int i = 0; i < 50; ++i) {
        traffic_filter f;
        f.cls = cls;
        f.text = u"bench";
        const uint32_t port = uint32_t(1000 + i);
        switch (i % 10) {
        case 0: f.add(std::make_unique<rule_tcp_dport>(port, port)); break;
        case 1: f.add(std::make_unique<rule_multi_dport>(std::vector<u32_range>{{port, port}, {port + 100, port + 200}})); break;
        case 2:
            f.add(std::make_unique<rule_ip_prot>(6, 6));
            f.add(std::make_unique<rule_length>(1000, 1500));
            break;
        case 3: f.add(std::make_unique<rule_dest_ip>(std::vector<address_mask>{{v4(172, 16, uint8_t(i), 0), v4_mask(24)}})); break;
        case 4:
            f.add(std::make_unique<rule_tx>());
            f.add(std::make_unique<rule_udp_dport>(53, 53));
            break;
        case 5: f.add(std::make_unique<rule_tcp_flags>(syn_mask, syn_value)); break;
        case 6:
            f.add(std::make_unique<rule_tos>(0xB8, 0xB8));
            f.add(std::make_unique<rule_sport>(port, port));
            break;
        case 7: f.add(std::make_unique<rule_ttl>(0, 10)); break;
        case 8: f.add(std::make_unique<rule_ipv6>(1, 1)); break;
        default: f.add(std::make_unique<rule_remote_ip>(std::vector<address_mask>{{v4(8, 8, uint8_t(i), 0), v4_mask(24)}})); break;
        }
        if (i == 49) {
            f = traffic_filter{};
            f.cls = cls;
            f.text = u"bench";
            f.add(std::make_unique<rule_tcp_dport>(443, 443));
            f.add(std::make_unique<rule_length>(0, 1500));
        }
        set.filters.push_back(f);
    }
    limit_set_build_filter_lists(set);
}

void bm_classify_50_filters(benchmark::State& state)
{
    stat_info info{};
    info.is_routed = 1;
    limit_set set;
    limit_set_create(set, limit_set_port{&info, nullptr, nullptr}, 0, "regular", u"classes", u"filters");
    class_options_parse(set, u"web -prio 5", nullptr, false);
    traffic_class* web = limit_set_find_class(set, u"web");
    add_filters(set, web);
    // An Ethernet frame of the packet, parsed and stamped by an analysis layer.
    std::vector<uint8_t> bytes(14, 0);
    bytes[12] = 0x08;
    const std::vector<uint8_t> ip = tcp_packet();
    bytes.insert(bytes.end(), ip.begin(), ip.end());
    cl::transfer_block* block = cl::transfer_block_new(uint32_t(bytes.size()), 1, 512, 0);
    block->append(bytes.data(), uint32_t(bytes.size()));
    ts_info_parse_frame(block);
    ts_analyze analysis(nullptr);
    analysis.connected = true;   // as after the port's connect, without its timers
    analysis.analyze_packet(block, 0);
    ts_info* pkt = ts_info_of(block);
    tcp_con con;
    con.flags |= xcb_tcp;
    pkt->tcp = &con;
    for (auto _ : state) {
        con.cls = nullptr;
        benchmark::DoNotOptimize(limit_set_classify(set, *pkt));
    }
    if (limit_set_classify(set, *pkt) != web)
        state.SkipWithError("the packet did not reach the last filter");
    block->release();
}
BENCHMARK(bm_classify_50_filters);

}  // namespace

BENCHMARK_MAIN();
