// analyze_frames_fuzz.cpp: arbitrary frames rendered as the packet dump
// writes them and sent and received through a connected analysis layer with
// every packet feature on (checksums, DNS names and TTL patching, RTP,
// metadata lines), each also read for the key of a chain's next frame, then
// the tick, the rate shift, a listing and a binary table. Input: records of
// a 2-byte length, one byte of direction and offload bits, then the frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/bin_table.h"
#include "driver/analyze/fuzz/fuzz_frames.h"
#include "driver/analyze/meta_dump.h"
#include "driver/analyze/packet_dumps.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/control/shared_stat_info.h"

namespace {

class drop_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { pkt->release(); }
    void receive(cl::transfer_block* pkt) override { pkt->release(); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
};

cl::tracer quiet;
// The packet dump's text of one frame, dropped after each.
std::string dumped;
cl::string_trace dump_sink(&dumped);
cl::tracer dump_list;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        cl::tracer_disable(&quiet);
        set_analysis_trace(&quiet);
        set_meta_dump_output(&quiet);
        cl::tracer_add(&dump_list, &dump_sink);
        return true;
    }();
    (void)once;
    analysis_vars& v = the_analysis_vars();
    v = analysis_vars{};
    v.checksum_ip = v.checksum_udp = true;
    v.patch_dns_ttl = 60;
    v.dump_meta = true;
    v.max_udp_cons = 8;
    stat_info status{};
    status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
    status.router_ip = cl::ip_adr{{192, 168, 1, 1}};
    status.is_routed = 1;
    drop_layer bottom;
    ts_analyze layer(&status);
    layer.link_to(&bottom);
    layer.connect(nullptr);
    for_each_fuzz_frame(data, size, [&](cl::transfer_block* b, uint8_t mode) {
        ts_info* info = ts_info_of(b);
        info->entry.offload_flags = uint8_t(mode >> 1);
        info->entry.lso_mss_or_rsc_segments = uint16_t(mode & 0x40 ? 536 : mode >> 4);
        b->pkt.ping_kind = mode & 0x80 ? 1 : 0;
        info->flags = uint8_t(mode & 1);
        packet_trace_dump(*info, &dump_list, 0, nullptr);
        dumped.clear();
        // The key a chain's next frame is fetched by, read from a buffer of
        // the frame's own length.
        const cl::tb_span& s = b->spans()[0];
        const std::vector<uint8_t> whole(s.data, s.data + s.length);
        con_key key;
        bool is_udp = false;
        frame_con_key(whole.data(), uint32_t(whole.size()), mode & 1, key, is_udp);
        if (mode & 1)
            layer.receive(b);
        else
            layer.send(b);
    });
    layer.analysis_tick();
    layer.cons_update_rates();
    layer.command(u"cons -all -sort:h", &quiet);
    std::vector<uint8_t> buffer(1 << 16);
    const int32_t r = connection_table_reply(buffer.data(), int32_t(buffer.size()), layer.tcp, layer.udp, 0, 0,
                                             false, 0, -1);
    if (r < 0 || r > int32_t(buffer.size()))
        std::abort();
    if (layer.udp.size() > v.max_udp_cons)
        std::abort();
    layer.disconnect(nullptr);
    return 0;
}
