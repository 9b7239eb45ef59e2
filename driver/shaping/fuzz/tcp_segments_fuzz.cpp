// tcp_segments_fuzz.cpp: random TCP segments of a few connections through a
// connected analysis layer of a shaping port and its SYN rewriting layer,
// with the egress side's option scan on received segments, so that every
// option and payload parser of the tracker and every option rewriting reads
// what a remote host may send (the top bits of the first byte switch the
// MSS clamp, the timestamp removal and the MSS alignment). Input: records of 12 bytes
// (connection and direction, flags, sequence and acknowledgement offsets
// or a SYN's sequence number, window, option and payload lengths, clock step) each followed by its
// option bytes; the segments carry valid IP and TCP checksums so that they
// reach the tracker. Afterwards the port's counters must agree with its
// table and the reorder queues must stay inside their bounds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/packet/checksum.h"
#include "common/trace/tracer.h"
#include "driver/analyze/bin_table.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/runtime.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
#include "driver/shaping/fuzz/segment_records.h"
#include "driver/shaping/tcp_options.h"
#include "driver/shaping/ts_tcpfast.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"

namespace {

struct fuzz_parts : chain_parts {};

// The chain's end: received segments get the option scan the egress side
// gives them before the protocol stack. Every segment was made with right
// checksums and leaves with them: a rewriting that breaks one aborts.
class drop_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { check_and_release(pkt); }
    void receive(cl::transfer_block* pkt) override
    {
        ts_info& info = *ts_info_of(pkt);
        if (info.tcp && context)
            tcp_option_scan(context, info, *info.tcp);
        check_and_release(pkt);
    }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
    rwin_expand_context* context = nullptr;

private:
    static void check_and_release(cl::transfer_block* pkt)
    {
        const cl::packet_info& pi = ts_info_of(pkt)->entry.parse;
        if (pi.ip_header && pi.is_ipv4() && cl::inet_checksum(0, pi.ip_header, (pi.ip_header[0] & 0x0F) * 4u) != 0)
            std::abort();
        if (pi.transport_header && pi.protocol == cl::ip_proto_tcp) {
            pkt->set_pos(pi.transport_offset);
            if (cl::transport_checksum_check(*pkt, pi) != 0)
                std::abort();
        }
        pkt->release();
    }
};

cl::tracer quiet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static nt::fake_clock clock;
    static machine::test_root root;
    static bool once = [] {
        cl::tracer_disable(&quiet);
        set_analysis_trace(&quiet);
        install_driver_init_tables();
        rt::run_static_initializers();
        return true;
    }();
    (void)once;
    the_analysis_vars() = analysis_vars{};
    the_tcp_vars() = tcp_vars{};
    the_tcp_vars().max_cons = 6;
    the_tcp_vars().max_halfopen_cons = 3;
    clock_update(global_driver_clock);
    stat_info status{};
    status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
    status.is_routed = 1;
    status.ts_state = 2;
    const uint8_t switches = size ? data[0] : 0;
    if (global_settings* g = the_global_settings()) {
        g->expand_rwin = true;
        g->handle_mss = switches & 0x20;
        g->handle_tsopt = switches & 0x40;
        g->align_mss = switches & 0x80;
    }
    rwin_expand_context context{true, uint8_t(size > 10 ? (data[10] >> 6) * 4 : 0)};
    fuzz_parts parts;
    parts.info = &status;
    parts.rwin_expand = &context;
    drop_layer bottom;
    bottom.context = &context;
    ts_tcpfast tcpfast(&parts);
    tcpfast.link_to(&bottom);
    ts_analyze layer(&status);
    layer.chain = &parts;
    layer.link_to(&tcpfast);
    layer.connect(nullptr);
    shaping_fuzz::segment_feed feed(data, size);
    std::vector<uint8_t> f;
    bool rx = false;
    const uint8_t* r = nullptr;
    while (feed.next(f, rx, r)) {
        if (cl::transfer_block* b = shaping_fuzz::block_of(f)) {
            if (rx)
                layer.receive(b);
            else
                layer.send(b);
        }
        if (r[11] & 0x80) {
            clock.advance_ms(int64_t(r[11] & 0x7F) * 1000);
            clock_update(global_driver_clock);
            layer.analysis_tick();
        }
    }
    layer.analysis_tick();
    std::vector<uint8_t> buffer(1 << 16);
    connection_table_reply(buffer.data(), int32_t(buffer.size()), layer.tcp, layer.udp, 0, 0, false, 0, -1);
    const protocol_stats& st = layer.stats;
    if (layer.tcp.size() > 6 || st.tcp_half_open_sessions < 0 || st.tcp_active_sessions < 0)
        std::abort();
    uint64_t held = 0;
    for (const auto& [key, c] : layer.tcp)
        for (const tcp_dir_state* d : {&c->tx, &c->rx}) {
            if (d->reorder.size() > tcp_reorder_max_segments || d->reorder_bytes > tcp_reorder_max_bytes)
                std::abort();
            held += d->reorder_bytes;
        }
    if (held != layer.tcp_tab.reorder_bytes)
        std::abort();
    layer.disconnect(nullptr);
    layer.chain = nullptr;
    return 0;
}
