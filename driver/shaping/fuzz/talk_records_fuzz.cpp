// talk_records_fuzz.cpp: random LAN peer records through the exchange layer
// of a LAN port, received and sent, so that the recognition and the checks
// of a record read whatever a machine on the LAN may broadcast. Input:
// records of 8 bytes (sender's last address byte, flags: bit 0 sent, bit 1
// make the identification and length right, bit 2 make the CRC right,
// bit 3 advance the clock by 10 s; payload length, 2 bytes little-endian;
// then four bytes that the first body bytes take when bit 1 is clear),
// each followed by its payload. Afterwards the client table must stay
// inside its bound and every client's stored record must be a whole body
// or none.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/digest/crc32.h"
#include "common/packet/checksum.h"
#include "common/packet/tests/packet_builder.h"
#include "common/trace/tracer.h"
#include "driver/common/ts_info.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/shared_stat_info.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/fuzz/segment_records.h"
#include "driver/shaping/ts_net_talker.h"
#include "platform/nt/clock.h"

namespace {

class drop_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { pkt->release(); }
    void receive(cl::transfer_block* pkt) override { pkt->release(); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
};

struct parts : chain_parts {};

cl::tracer quiet;

cl::transfer_block* datagram(uint8_t sender, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> u = packet_test::udp_header(889, 889, uint16_t(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    std::vector<uint8_t> f = packet_test::ethernet(0x0800, packet_test::ipv4(17, u, {192, 168, 1, sender},
                                                                             {255, 255, 255, 255}));
    cl::transfer_block* b = shaping_fuzz::frame_block(f);
    if (!b)
        return nullptr;
    ts_info_of(b)->entry.port_flags |= 1;
    return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static nt::fake_clock clock;
    static bool once = [] {
        cl::tracer_disable(&quiet);
        return true;
    }();
    (void)once;
    clock_update(global_driver_clock);
    stat_info status{};
    status.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
    status.subnet_mask = cl::ip_adr{{255, 255, 255, 0}};
    status.router_ip = cl::ip_adr{{192, 168, 1, 1}};
    stat_keeper keeper{nullptr};
    keeper.net_talk = true;
    parts p;
    p.info = &status;
    p.keeper = &keeper;
    drop_layer bottom;
    ts_net_talker layer(&p);
    layer.trace = &quiet;
    layer.link_to(&bottom);
    size_t at = 0;
    while (at + 8 <= size) {
        const uint8_t* r = data + at;
        const uint32_t length = std::min<uint32_t>(uint32_t(r[2] | r[3] << 8), 1600);
        const uint8_t flags = r[1];
        at += 8;
        std::vector<uint8_t> payload(length);
        const size_t have = std::min<size_t>(length, size - at);
        if (have)
            std::memcpy(payload.data(), data + at, have);
        at += have;
        if (length >= 8) {
            if (flags & 2) {
                write_le32(payload.data(), net_talk_ident);
                payload[4] = uint8_t(length);
                payload[5] = uint8_t(length >> 8);
            } else {
                std::memcpy(payload.data(), r + 4, 4);
            }
        }
        if ((flags & 4) && length >= 4) {
            uint32_t crc = cl::crc32_start;
            cl::crc32_update(crc, payload.data(), length - 4);
            write_le32(payload.data() + length - 4, ~crc);
        }
        if (cl::transfer_block* b = datagram(r[0], payload)) {
            if (flags & 1)
                layer.send(b);
            else
                layer.receive(b);
        }
        if (flags & 8) {
            clock.advance_ms(10'000);
            clock_update(global_driver_clock);
        }
    }
    layer.command(u"talkstat", &quiet);
    if (layer.table.clients.size() > talk_table::max_clients)
        std::abort();
    for (const auto& [address, c] : layer.table.clients)
        if (c->live && read_le32(c->body) != net_talk_ident)
            std::abort();
    return 0;
}
