// tcp_port_fuzz.cpp: random TCP segment sequences of a few connections
// through the shaping path of one port: tracking in the analysis layer (with
// the resend filter), the scheduler's queues at a slow port rate, SYN
// rewriting, receive-window limiting (held segments, window updates sent
// from the chain's head, release jobs, share steps) and egress, while the
// clock, the scheduler's tick, the limiter's jobs and the analysis tick move
// as the input says. Input: a switch byte (resend filter, port rate, window
// expansion), then segment records (segment_records.h) and control records
// of 4 bytes (first byte with bit 5 set: clock step and scheduler tick,
// window updates and jobs, share step, analysis tick, port rate). A received
// RST must end a connection only at the sequence the local host expects
// next; at the end the port's counters must agree with its tables and
// queues, and every packet must have left or been dropped.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/packet/headers.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/runtime.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/fuzz/segment_records.h"
#include "driver/shaping/tests/built_frame.h"
#include "driver/shaping/ts_egress.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_tcpfast.h"
#include "driver/shaping/ts_wlimit.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"

namespace {

struct fuzz_parts : chain_parts {};

// The adapter's side: counts what leaves the chain.
class count_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { take(pkt); }
    void receive(cl::transfer_block* pkt) override { take(pkt); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
    uint64_t packets = 0;

private:
    void take(cl::transfer_block* pkt)
    {
        ++packets;
        pkt->release();
    }
};

// The window limiter's port: window updates and release jobs wait until a
// control record lets them go (as the port's serializer would run them).
class fuzz_hooks final : public wlimit_port {
public:
    cl::transfer_block* build_packet(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                                     uint8_t protocol, uint8_t hop_limit, uint32_t payload_length,
                                     uint8_t** payload) override
    {
        return wlimit_test::built_frame(source, destination, protocol, hop_limit, payload_length, payload);
    }
    void send_from_head(cl::transfer_block* pkt) override { pending.push_back(pkt); }
    void post(void (*job)(void*, uintptr_t), void* data, uintptr_t argument, void (*drop)(void*, uintptr_t)) override
    {
        jobs.push_back({job, drop, data, argument});
    }
    bool owns_serializer() override { return true; }
    ~fuzz_hooks() override { drop_all(); }

    // Window updates go down the chain from its head; posted jobs run.
    void run(cl::old_connection& head)
    {
        std::vector<cl::transfer_block*> p;
        p.swap(pending);
        for (cl::transfer_block* b : p)
            head.send(b);
        std::vector<job> j;
        j.swap(jobs);
        for (const job& e : j)
            e.run(e.data, e.argument);
    }
    void drop_all()
    {
        for (cl::transfer_block* b : pending)
            b->release();
        pending.clear();
        for (const job& e : jobs)
            e.drop(e.data, e.argument);
        jobs.clear();
    }

private:
    struct job {
        void (*run)(void*, uintptr_t);
        void (*drop)(void*, uintptr_t);
        void* data;
        uintptr_t argument;
    };
    std::vector<cl::transfer_block*> pending;
    std::vector<job> jobs;
};

// A trace list without sinks: the analysis layer's lines go nowhere.
cl::tracer quiet;

// A connection record is freed when the tracker replaces it (a new SYN) or
// the analysis tick removes it, also while packets of it wait in the
// scheduler's queues or jobs of the window limiter for it are posted: the
// fuzzer does not let them leave first, so that the layers below meet
// packets whose connection went.

// The port's chain, head first; members are built in chain order and torn
// down from the bottom.
struct port_path {
    port_path(stat_info* status, rwin_expand_context* context) : analysis(status)
    {
        parts.info = status;
        parts.keeper = &keeper;
        parts.analyze = &analysis;
        parts.schedule = &scheduler;
        parts.wlimit = &wlimit;
        parts.regular_set = &scheduler.reg_set;
        parts.rwin_expand = context;
        analysis.chain = &parts;
        analysis.link_to(&scheduler);
        scheduler.link_to(&tcpfast);
        tcpfast.link_to(&wlimit);
        wlimit.link_to(&egress);
        egress.link_to(&bottom);
        analysis.connect(nullptr);
    }
    ~port_path()
    {
        hooks->drop_all();
        analysis.disconnect(nullptr);
    }

    fuzz_parts parts;
    count_layer bottom;
    stat_keeper keeper{nullptr};
    ts_analyze analysis;
    ts_schedule scheduler{&parts};
    ts_tcpfast tcpfast{&parts};
    fuzz_hooks* hooks = new fuzz_hooks;
    ts_wlimit wlimit{&parts, std::unique_ptr<wlimit_port>(hooks)};
    ts_egress egress{&parts, 1, egress_links{}};
};

// A received RST ends a connection whose remote SYN the local host has only
// at the sequence that host expects next (RFC 5961): the end of what came
// in order, or what it acknowledged last. What the record looked like
// before such a RST, to hold it to that after.
struct rst_watch {
    const tcp_con* con = nullptr;
    uint32_t seq = 0, expected = 0, acked = 0;
    bool acked_counts = false;

    rst_watch(const ts_analyze& analysis, const std::vector<uint8_t>& frame, const uint8_t* record)
    {
        // A RST with SYN may replace the record; a segment without RST is
        // not watched.
        if ((record[1] & (tcp_rst | tcp_syn)) != tcp_rst)
            return;
        con_key k;
        k.remote = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 2};
        k.local = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
        k.remote_port = 80;
        k.local_port = uint16_t(5000 + (record[0] & 7));
        auto it = analysis.tcp.find(k);
        if (it == analysis.tcp.end())
            return;
        const tcp_con& c = *it->second;
        if (!c.rx.syn || (c.state != tcp_state_init && c.state != tcp_state_open))
            return;
        con = &c;
        seq = cl::get_be32(frame.data() + 38);   // Ethernet, IPv4 without options, TCP
        expected = c.rx.seq;
        acked = c.rx.acked;
        acked_counts = c.rx.synack;
    }
    // The record after the RST (a segment without SYN never frees it).
    bool kept_to_the_rule() const
    {
        return !con || con->state != tcp_state_reset || seq == expected || (acked_counts && seq == acked);
    }
};

// Lets every waiting packet leave and every posted job run.
void settle(port_path& p, nt::fake_clock& clock, uint32_t rate)
{
    p.scheduler.set_rate(0, 0x7FFFFFFF, 15000);
    for (int i = 0; i < 8 && p.scheduler.queued_packets; ++i) {
        clock.advance_ms(1000);
        clock_update(global_driver_clock);
        p.scheduler.tick();
    }
    p.hooks->run(p.analysis);
    p.scheduler.set_rate(0, rate, 15000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static nt::fake_clock clock;
    static machine::test_root root;
    static bool once = [] {
        install_driver_init_tables();
        rt::run_static_initializers();
        set_analysis_trace(&quiet);
        return true;
    }();
    (void)once;
    if (size < 1)
        return 0;
    const uint8_t switches = data[0];
    the_analysis_vars() = analysis_vars{};
    the_tcp_vars() = tcp_vars{};
    the_tcp_vars().max_cons = 6;
    the_tcp_vars().max_halfopen_cons = 3;
    the_wlimit_vars() = wlimit_vars{};
    clock_update(global_driver_clock);
    if (global_settings* g = the_global_settings())
        g->expand_rwin = switches & 0x02;
    stat_info status{};
    status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
    status.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
    status.is_port_open = 1;
    status.is_routed = 1;
    status.ts_state = 2;
    rwin_expand_context context{true, uint8_t((switches >> 2 & 3) * 4)};
    port_path path(&status, &context);
    // The connect took the global settings' values: the input's come after.
    the_tcp_vars().resend_in_queue = switches & 0x01;
    // From 2 KB/s, so that packets wait, to 64 MB/s.
    uint32_t rate = 2000u << ((switches >> 4) & 0x0F);
    path.scheduler.set_rate(0, rate, 15000);

    shaping_fuzz::segment_feed feed(data + 1, size - 1);
    std::vector<uint8_t> f;
    bool rx = false;
    const uint8_t* r = nullptr;
    for (;;) {
        if (feed.peek() & 0x20) {
            const uint8_t* k = feed.take(4);
            if (!k)
                break;
            switch (k[0] & 7) {
            case 0:
                clock.advance_ms(k[1] + 1);
                clock_update(global_driver_clock);
                path.scheduler.tick();
                break;
            case 1:
                path.hooks->run(path.analysis);
                break;
            case 2:
                path.wlimit.share_step(int32_t(int16_t(k[1] | k[2] << 8)) * 16);
                break;
            case 3:
                path.wlimit.set_port_rate(uint32_t(k[1] | k[2] << 8) << (k[3] & 15));
                break;
            case 4:
                clock.advance_ms(int64_t(k[1]) * 100);
                clock_update(global_driver_clock);
                path.analysis.analysis_tick();
                break;
            case 5:
                rate = uint32_t(k[2] + 1) << (k[3] & 15);
                path.scheduler.set_rate(k[1], rate, 15000);
                break;
            default:
                path.hooks->drop_all();
                break;
            }
            continue;
        }
        if (!feed.next(f, rx, r))
            break;
        if (cl::transfer_block* b = shaping_fuzz::block_of(f)) {
            if (rx) {
                const rst_watch watch(path.analysis, f, r);
                path.analysis.receive(b);
                if (!watch.kept_to_the_rule())
                    std::abort();
            } else {
                path.analysis.send(b);
            }
        }
    }
    // Whatever still waits goes.
    settle(path, clock, rate);
    const protocol_stats& st = path.analysis.stats;
    if (path.analysis.tcp.size() > 6 || st.tcp_half_open_sessions < 0 || st.tcp_active_sessions < 0)
        std::abort();
    uint64_t held = 0;
    uint32_t segments = 0;
    for (const auto& [key, c] : path.analysis.tcp)
        for (const tcp_dir_state* d : {&c->tx, &c->rx}) {
            if (d->reorder.size() > tcp_reorder_max_segments || d->reorder_bytes > tcp_reorder_max_bytes)
                std::abort();
            held += d->reorder_bytes;
            segments += uint32_t(d->reorder.size());
        }
    if (held != path.analysis.tcp_tab.reorder_bytes || segments != path.analysis.tcp_tab.reorder_segments)
        std::abort();
    if (path.scheduler.queued_packets != 0)
        std::abort();
    return 0;
}
