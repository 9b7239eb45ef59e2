// pinger_answers_fuzz.cpp: arbitrary frames sent and received through a
// connected analysis layer whose port has a keeper and a running pinger, so
// that echo requests, UDP probes and the ICMP answers and errors quoting them
// reach the pinger; a slot step after each frame, the statistics at the end.
// Checks the pinger's invariants: no window holds more answers than pings,
// no pending probe lies beyond the largest TTL. Input: records of a 2-byte
// length, one byte of direction and the pinger-built mark, then the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/packet/transfer_block.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/fuzz/fuzz_frames.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"

namespace {

class drop_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { pkt->release(); }
    void receive(cl::transfer_block* pkt) override { pkt->release(); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
};

// The pinger's own pings are dropped where they would leave.
class no_port final : public pinger_port {
public:
    cl::transfer_block* build_packet(const cl::dual_ip_adr&, const cl::dual_ip_adr&, uint8_t, uint8_t, uint32_t,
                                     uint8_t**) override
    {
        return nullptr;
    }
    bool send_from_head(cl::transfer_block* pkt) override
    {
        pkt->release();
        return false;
    }
    void post(void (*)(void*, uintptr_t), void*) override {}
    void post_command(const std::u16string&) override {}
    uint32_t port_number() const override { return 1; }
    bool connected() const override { return true; }
};

struct fuzz_chain : chain_parts {
    stat_info block{};
    std::unique_ptr<stat_keeper> owned_keeper;
    std::unique_ptr<ts_analyze> layer;
    std::unique_ptr<meta_pinger> pinger;
    fuzz_chain()
    {
        info = &block;
        block.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
        block.ping_dest = cl::ip_adr{{8, 8, 8, 8}};
        block.secondary_ip[0] = block.ip_addr;
        block.is_port_open = 1;
        block.ts_state = 2;
        owned_keeper = std::make_unique<stat_keeper>(this);
        keeper = owned_keeper.get();
        layer = std::make_unique<ts_analyze>(this, nullptr, nullptr);
        analyze = layer.get();
        pinger = std::make_unique<meta_pinger>(this, std::make_unique<no_port>());
        keeper->pinger = pinger.get();
        pinger->running = true;
    }
    ~fuzz_chain()
    {
        keeper->pinger = nullptr;
        pinger.reset();
        owned_keeper.reset();
        layer.reset();
        var_table_clear(variables);
    }
};

// Replies and trace lines, dropped after each input.
std::string written;
cl::string_trace sink(&written);
cl::tracer quiet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        cl::tracer_add(&quiet, &sink);
        set_analysis_trace(&quiet);
        return true;
    }();
    (void)once;
    umode_udp4_port = 0x3930;
    umode_icmp_id = 0x0102;
    // One port for the whole run (building its tables is slow); each input
    // starts from a fresh statistics state.
    static drop_layer bottom;
    static fuzz_chain& c = *[] {
        auto* chain = new fuzz_chain;
        chain->layer->link_to(&bottom);
        chain->layer->connect(nullptr);
        return chain;
    }();
    meta_pinger& m = *c.pinger;
    m.reset_stats();
    m.udp_probes.clear();
    m.hops_v4.fill({});
    m.hops_v6.fill({});
    m.max_ttl = m.boot_max_ttl = 24;
    m.switch_pinger(m.pinger_at(2, 3), true);
    for_each_fuzz_frame(data, size, [&](cl::transfer_block* b, uint8_t mode) {
        b->pkt.ping_kind = mode & 0x80 ? 1 : 0;
        ts_info_of(b)->flags = uint8_t(mode & 1);
        if (mode & 1)
            c.layer->receive(b);
        else
            c.layer->send(b);
        c.pinger->boot_step();
    });
    for (const auto& p : c.pinger->all)
        for (const ping_window& w : p->windows)
            if (w.rcvd > w.sent)
                std::abort();
    for (const pending_udp_probe& e : c.pinger->udp_probes)
        if (e.ttl > pinger_vars.max_hops)
            std::abort();
    c.pinger->command(u"pingstat", &quiet);
    c.pinger->command(u"ping_hop_ips 24", &quiet);
    written.clear();
    return 0;
}
