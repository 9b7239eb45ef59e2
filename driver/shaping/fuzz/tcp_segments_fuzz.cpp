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
#include "common/packet/tests/packet_builder.h"
#include "common/trace/tracer.h"
#include "driver/analyze/bin_table.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/runtime.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"
#include "driver/control/shared_stat_info.h"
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

uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

cl::transfer_block* block_of(std::vector<uint8_t>& f)
{
    f[24] = f[25] = 0;
    const uint16_t c = cl::inet_checksum(0, f.data() + 14, 20);
    std::memcpy(f.data() + 24, &c, 2);
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    cl::set_transport_checksum(rd, false);
    cl::transfer_block* b = cl::transfer_block_new(uint32_t(f.size()), 1, ts_info_area_size, 0);
    if (!b)
        return nullptr;
    std::memcpy(b->own_data(), f.data(), f.size());
    b->spans()[0] = cl::tb_span{b->own_data(), f.size()};
    b->set_span_count(1);
    b->set_length(f.size());
    b->set_fill_length(uint32_t(f.size()));
    ts_info_parse_frame(b);
    return b;
}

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
    // Each connection's own base sequence numbers, so that offsets land
    // near what the tracker expects.
    uint32_t base[8][2] = {};
    size_t at = 0;
    while (at + 12 <= size) {
        const uint8_t* r = data + at;
        const uint32_t options = std::min<uint32_t>(r[10] & 0x3F, 40) & ~3u;
        if (at + 12 + options > size)
            break;
        const int con = r[0] & 7;
        const bool rx = r[0] & 8;
        const uint8_t flags = r[1];
        // A SYN takes its sequence number whole and acknowledges the other
        // side's SYN; other segments move by offsets.
        const bool syn = flags & 0x02;
        const uint32_t seq =
            syn ? get32(r + 2) : base[con][rx] + uint32_t(int16_t(r[2] | r[3] << 8)) * ((r[0] & 0x10) ? 1000u : 1u);
        const uint32_t ack = syn ? base[con][!rx] + 1 : base[con][!rx] + uint32_t(int16_t(r[4] | r[5] << 8));
        const uint16_t window = uint16_t(r[6] | r[7] << 8);
        const uint32_t payload = uint32_t(r[8] | (r[9] & 0x07) << 8);
        if (syn)
            base[con][rx] = seq;
        std::vector<uint8_t> opt(r + 12, r + 12 + options);
        std::vector<uint8_t> t =
            packet_test::tcp_header(rx ? 80 : uint16_t(5000 + con), rx ? uint16_t(5000 + con) : 80, seq, ack, flags,
                                    window, opt);
        t.resize(t.size() + payload, uint8_t(r[11]));
        const std::initializer_list<uint8_t> local{192, 168, 1, 10}, remote{10, 0, 0, 2};
        std::vector<uint8_t> f = packet_test::ethernet(0x0800, rx ? packet_test::ipv4(6, t, remote, local)
                                                                  : packet_test::ipv4(6, t, local, remote));
        at += 12 + options;
        if (cl::transfer_block* b = block_of(f)) {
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
