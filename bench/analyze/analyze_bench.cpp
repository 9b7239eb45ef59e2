// analyze_bench.cpp: the analysis layer's per-packet cost for a packet of an
// existing UDP connection (stamping, lookup, counters, rates, with and
// without the egress side's accounting) and for a data segment of an
// established TCP connection (alone, and beside the UDP packet as its
// baseline in one run), the heap bytes of a tracked TCP connection
// with 100,000 of them, and the cost of the "cons" listing and the binary
// connection table with 10,000 connections; a UDP packet among 1 to 50,000
// flows (alone, and in a chain that names the next frame), the bytes each
// flow takes and the process's resident memory once
// the flows expired, beside a std::unordered_map lookup of the same keys and
// a dependent read of a cold block among as many, each alone and all of
// them in turn in one round.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio.h"
#include "common/packet/checksum.h"
#include "common/packet/tests/packet_builder.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/bin_table.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/con_table.h"
#include "driver/common/next_frame.h"
#include "driver/common/tests/heap_bytes.h"
#include "driver/control/driver_clock.h"
#include "driver/control/shared_stat_info.h"
#include "platform/nt/clock.h"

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

    // detect: layer-7 detection on, as the driver runs by default; off, the
    // steady state of a connection whose detection is over.
    explicit port(uint32_t connections, bool detect = false)
    {
        the_analysis_vars() = analysis_vars{};
        the_analysis_vars().l7_detect = detect;
        the_analysis_vars().max_udp_cons = 200000;
        the_tcp_vars() = tcp_vars{};
        the_tcp_vars().max_cons = 200000;
        status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
        layer.link_to(&bottom);
        layer.connect(nullptr);
        for (uint32_t i = 0; i < connections; ++i)
            layer.send(block(frame(uint16_t(10000 + i))));
    }
};

// A segment between 192.168.1.10:lport and 10.0.0.2:80; rx: sent by the
// remote host.
bytes tcp_frame(bool rx, uint16_t lport, uint32_t seq, uint32_t ack, uint8_t flags, size_t payload)
{
    bytes t = packet_test::tcp_header(rx ? 80 : lport, rx ? lport : 80, seq, ack, flags, 65535);
    t.resize(t.size() + payload, 'x');
    bytes f = rx ? packet_test::ethernet(0x0800, packet_test::ipv4(6, t, {10, 0, 0, 2}, {192, 168, 1, 10}))
                 : packet_test::ethernet(0x0800, packet_test::ipv4(6, t, {192, 168, 1, 10}, {10, 0, 0, 2}));
    return f;
}

// The local host opens a connection and the remote host answers.
void tcp_handshake(port& p, uint16_t lport)
{
    p.layer.send(block(tcp_frame(false, lport, 1000, 0, 0x02, 0)));
    p.layer.receive(block(tcp_frame(true, lport, 5000, 1001, 0x12, 0)));
    p.layer.send(block(tcp_frame(false, lport, 1001, 5001, 0x10, 0)));
}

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

// The process's resident bytes.
size_t resident_bytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// n UDP flows of one port and a packet that visits them in a shuffled order
// (as traffic of many flows interleaves, each lookup on a cold entry).
struct udp_flows {
    std::unique_ptr<port> p;
    cl::transfer_block* b = block(frame(10000));
    uint8_t* sport = ts_info_of(b)->entry.parse.transport_header;
    std::vector<uint16_t> order;
    size_t next = 0;
    bytes following = frame(10000);

    explicit udp_flows(uint32_t flows, bool detect = false) : p(std::make_unique<port>(0, detect)), order(flows)
    {
        for (uint32_t i = 0; i < flows; ++i) {
            order[i] = uint16_t(2000 + i);
            cl::put_be16(sport, order[i]);
            p->layer.analyze_packet(b, 0);
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
    }
    ~udp_flows() { b->release(); }
    udp_flows(const udp_flows&) = delete;
    udp_flows& operator=(const udp_flows&) = delete;

    // The packet of the next flow. In a chain (in_chain) it comes while the
    // frame after it is known, as the adapter hands the ports a chain of
    // frames, and the analysis fetches that frame's record ahead.
    bool packet(bool in_chain)
    {
        cl::put_be16(sport, order[next]);
        next = next + 1 == order.size() ? 0 : next + 1;
        packet_test::put16(following, 34, order[next]);
        the_next_frame = in_chain ? next_frame{following.data(), uint32_t(following.size()), 0} : next_frame{};
        return p->layer.analyze_packet(b, 0);
    }
};

// A packet of one of n existing UDP flows. Also reports the bytes per flow
// of the heap and the records' arena (dumps off) and the resident memory
// before the flows, with them, and once they expired.
void udp_packet_among_flows(benchmark::State& state, bool in_chain, bool detect = false)
{
    const uint32_t flows = uint32_t(state.range(0));
    nt::fake_clock fake;
    clock_update(global_driver_clock);
    const size_t rss_before = resident_bytes();
    const size_t heap_before = heap_bytes_in_use();
    auto f = std::make_unique<udp_flows>(flows, detect);
    // The records lie in the table's arena, outside the heap: the bytes its
    // slots and chunk headers take count beside the heap's.
    const size_t heap_with = heap_bytes_in_use() + f->p->layer.udp.arena().bytes_taken();
    const size_t rss_with = resident_bytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(f->packet(in_chain));
    the_next_frame = next_frame{};
    ts_analyze& layer = f->p->layer;
    if (layer.udp.size() != flows)
        state.SkipWithError("a flow was not tracked");
    // Every flow ends at the tick after its time-out and leaves ten
    // seconds later.
    fake.advance_ms(the_analysis_vars().udp_timeout + 1000);
    layer.analysis_tick();
    fake.advance_ms(11000);
    layer.analysis_tick();
    if (!layer.udp.empty())
        state.SkipWithError("the flows did not expire");
    const size_t rss_after = resident_bytes();
    f.reset();
    state.counters["flows"] = double(flows);
    state.counters["bytes_per_flow"] = double(heap_with - heap_before) / double(flows);
    state.counters["rss_before_kib"] = double(rss_before) / 1024;
    state.counters["rss_with_kib"] = double(rss_with) / 1024;
    state.counters["rss_expired_kib"] = double(rss_after) / 1024;
    state.SetLabel(in_chain ? "ns per packet in a chain (target 250), bytes per flow (target 512)"
                 : detect   ? "ns per packet, bytes per flow with layer-7 detection on (target 512)"
                            : "ns per packet (target 250), bytes per flow (target 512)");
}
void bm_udp_packet_among_flows(benchmark::State& state) { udp_packet_among_flows(state, false); }
void bm_udp_packet_among_flows_in_chain(benchmark::State& state) { udp_packet_among_flows(state, true); }
void bm_udp_packet_among_flows_detecting(benchmark::State& state) { udp_packet_among_flows(state, false, true); }
BENCHMARK(bm_udp_packet_among_flows)->Arg(1)->Arg(1000)->Arg(20000)->Arg(50000);
BENCHMARK(bm_udp_packet_among_flows_in_chain)->Arg(1)->Arg(1000)->Arg(20000)->Arg(50000);
BENCHMARK(bm_udp_packet_among_flows_detecting)->Arg(50000);

// What this machine's memory makes one read of a cold record cost: n
// blocks of two cache lines (the busy part of a flow record) visited in a
// shuffled order, each read depending on the one before, as a lookup
// depends on the packet before it leaving its record; no work besides the
// read.
struct cold_blocks {
    struct alignas(64) busy_part {
        size_t next;
        char rest[120];
    };
    std::vector<busy_part> parts;
    size_t at = 0;

    explicit cold_blocks(size_t n) : parts(n)
    {
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        for (size_t i = 0; i < n; ++i)
            parts[order[i]].next = order[(i + 1) % n];
        at = order[0];
    }
    size_t read() { return at = parts[at].next; }
};

// A lookup of the same flows' keys in a std::unordered_map (the table's own
// hash) that reads the first word of the record found, each record a heap
// block of its own of about a flow record's size, the keys taken in the
// same shuffled order.
struct map_lookup {
    struct key_hash {
        size_t operator()(const con_key& k) const { return size_t(con_hash::of(k, 0x5eed)); }
    };
    struct record {
        uint64_t words[48] = {};
    };
    std::vector<con_key> keys;
    std::unordered_map<con_key, std::unique_ptr<record>, key_hash> map;
    size_t next = 0;

    explicit map_lookup(uint32_t flows) : keys(flows)
    {
        auto mapped = [](std::initializer_list<uint8_t> v4) {
            ip16 a{};
            a[10] = a[11] = 0xFF;
            std::copy(v4.begin(), v4.end(), a.begin() + 12);
            return a;
        };
        for (uint32_t i = 0; i < flows; ++i) {
            keys[i].remote = mapped({1, 2, 3, 4});
            keys[i].local = mapped({192, 168, 1, 10});
            keys[i].remote_port = 4000;
            keys[i].local_port = uint16_t(2000 + i);
            map.emplace(keys[i], std::make_unique<record>());
        }
        std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    }
    uint64_t lookup()
    {
        auto it = map.find(keys[next]);
        next = next + 1 == keys.size() ? 0 : next + 1;
        return ++it->second->words[0];
    }
};

// The baselines of the packet among n flows, each alone.
void bm_dependent_read_among_flows(benchmark::State& state)
{
    cold_blocks c(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(c.read());
    state.counters["flows"] = double(state.range(0));
    state.SetLabel("ns per read of a cold 128-byte block among n");
}
BENCHMARK(bm_dependent_read_among_flows)->Arg(1)->Arg(1000)->Arg(20000)->Arg(50000);

void bm_hash_map_lookup_among_flows(benchmark::State& state)
{
    map_lookup m(uint32_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(m.lookup());
    state.counters["flows"] = double(state.range(0));
    state.SetLabel("ns per lookup and first read of the record among n");
}
BENCHMARK(bm_hash_map_lookup_among_flows)->Arg(1)->Arg(1000)->Arg(20000)->Arg(50000);

// The packet among n flows and its baselines in one round, block by block
// in turn: alone and in a chain, a packet of the one flow of another port,
// the cold read and the hash-map lookup among as many. Each round (each
// repetition with --benchmark_repetitions) reports its own ratios, so that
// a baseline that moves between rounds moves its ratio with it:
// chain_per_one (a packet among n in a chain over a packet among one flow,
// target 2), packet_per_map and packet_per_read.
void bm_packet_among_flows_round(benchmark::State& state)
{
    const uint32_t flows = uint32_t(state.range(0));
    nt::fake_clock fake;
    clock_update(global_driver_clock);
    udp_flows many(flows);
    udp_flows one(1);
    cold_blocks cold(flows);
    map_lookup map(flows);
    const auto ns = bench::interleaved(
        state, [&] { return many.packet(false); }, [&] { return many.packet(true); },
        [&] { return one.packet(false); }, [&] { return cold.read(); }, [&] { return map.lookup(); });
    the_next_frame = next_frame{};
    if (many.p->layer.udp.size() != flows)
        state.SkipWithError("a flow was not tracked");
    const auto per = [](double a, double b) { return b > 0 ? a / b : 0; };
    state.counters["flows"] = double(flows);
    state.counters["packet_ns"] = ns[0];
    state.counters["chain_ns"] = ns[1];
    state.counters["one_flow_ns"] = ns[2];
    state.counters["read_ns"] = ns[3];
    state.counters["map_ns"] = ns[4];
    state.counters["chain_per_one"] = per(ns[1], ns[2]);
    state.counters["packet_per_map"] = per(ns[0], ns[4]);
    state.counters["packet_per_read"] = per(ns[0], ns[3]);
    state.SetLabel("one round: packet among n (target 250 ns), in a chain (target 2 x one flow's), baselines");
}
BENCHMARK(bm_packet_among_flows_round)->Arg(1000)->Arg(20000)->Arg(50000);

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

void bm_data_segment_of_established_connection(benchmark::State& state)
{
    port p(0);
    tcp_handshake(p, 5000);
    cl::transfer_block* b = block(tcp_frame(true, 5000, 5001, 1001, 0x10, 1000));
    ts_info& info = *ts_info_of(b);
    uint8_t* seq = info.entry.parse.transport_header + 4;
    uint32_t next = 5001;
    for (auto _ : state) {
        // The next in-order segment: its sequence number moves on.
        seq[0] = uint8_t(next >> 24);
        seq[1] = uint8_t(next >> 16);
        seq[2] = uint8_t(next >> 8);
        seq[3] = uint8_t(next);
        next += 1000;
        clock_update(global_driver_clock);
        benchmark::DoNotOptimize(p.layer.analyze_packet(b, 1));
    }
    b->release();
    state.SetLabel("ns per segment (target 200)");
}
BENCHMARK(bm_data_segment_of_established_connection);

// The same data segment through the tracking beside its baseline in one
// run, alternately: a UDP packet of an existing connection with the same
// payload through the same analysis, which tracks nothing beyond its
// connection record.
void bm_data_segment_beside_udp_baseline(benchmark::State& state)
{
    port p(1);
    tcp_handshake(p, 5000);
    cl::transfer_block* b = block(tcp_frame(true, 5000, 5001, 1001, 0x10, 1000));
    cl::transfer_block* u = block(frame(10000));
    uint8_t* seq = ts_info_of(b)->entry.parse.transport_header + 4;
    uint32_t next = 5001;
    bench::ratio(
        state,
        [&] {
            cl::put_be32(seq, next);
            next += 1000;
            clock_update(global_driver_clock);
            return p.layer.analyze_packet(b, 1);
        },
        [&] {
            clock_update(global_driver_clock);
            return p.layer.analyze_packet(u, 0);
        });
    b->release();
    u->release();
    state.SetLabel("ours: ns per TCP data segment (target 200); theirs: a UDP packet");
}
BENCHMARK(bm_data_segment_beside_udp_baseline);

// Arg 1: layer-7 detection on, as the driver runs by default.
void bm_bytes_per_connection_100000(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = heap_bytes_in_use();
        state.ResumeTiming();
        {
            port p(0, state.range(0) != 0);
            for (uint32_t i = 0; i < 100000; ++i) {
                // Other remote hosts beyond the 65,535 local ports.
                bytes f = tcp_frame(false, uint16_t(1024 + i % 60000), 1000, 0, 0x02, 0);
                f[14 + 16 + 2] = uint8_t(i / 60000);
                cl::transfer_block* b = block(f);
                p.layer.send(b);
            }
            state.PauseTiming();
            const size_t after = heap_bytes_in_use() + p.layer.tcp.arena().bytes_taken();
            state.counters["bytes_per_connection"] = double(after - before) / double(p.layer.tcp.size());
            state.counters["connections"] = double(p.layer.tcp.size());
            state.ResumeTiming();
        }
    }
    state.SetLabel(state.range(0) ? "creating 100000 connections, layer-7 detection on" : "creating 100000 connections");
}
BENCHMARK(bm_bytes_per_connection_100000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
