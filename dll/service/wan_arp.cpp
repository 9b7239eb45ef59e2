// wan_arp.cpp: building, sending and waiting for the WAN-ARP probes.
#include "dll/service/wan_arp.h"

#include <cstring>

#include "common/digest/crc32.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/net/net_socket.h"
#include "common/packet/checksum.h"
#include "common/trace/tracer.h"
#include "dll/service/service_globals.h"

namespace velkond {

namespace {

// Builds an echo request around an interface's index and name, sends it through a raw socket and
// blocks until the driver's event is set or the wait runs out. The message builder fills the
// payload and its CRC but leaves the ICMP checksum bytes zero. The sender completes them, since
// the IPv6 sum also needs both addresses. The two public functions differ just in the address
// family they pass on.
void put_le32(std::vector<uint8_t>& m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m[at + i] = uint8_t(v >> (8 * i));
}

bool send_probe(bool v6, const route_info_record& r, std::u16string_view name, bool shape)
{
    service_globals& g = globals();
    cl::event& done = v6 ? static_cast<cl::event&>(g.wan_arp_event_v6) : g.wan_arp_event;
    // Must come before the send: a confirmation left from an earlier probe would end the wait at
    // once, and a reset after the send could wipe out a quick answer.
    done.reset();
    cl::net_socket s;
    s.name = v6 ? "wanarp_v6: " : "wanarp: ";
    if (!s.create(v6 ? winsock::af_inet6 : winsock::af_inet, winsock::sock_raw,
                  uint8_t(v6 ? winsock::ipproto_icmpv6 : winsock::ipproto_icmp)))
        return false;
    if (v6)
        s.bind_v6(r.own_ip_v6, 0);
    else
        s.bind_v4(r.own_ip, 0);
    s.set_ttl(1);
    std::vector<uint8_t> m = wan_arp_message(v6, uint16_t(g.service_process_id), shape, r.if_index, name);
    uint32_t sum = 0;
    if (v6) {
        // RFC 4443 2.3: the pseudo-header of source, destination, length and next header.
        uint8_t pseudo[40] = {};
        // The 40 bytes are two addresses of 16, a length of 4 with the high byte first, three
        // zeros and the next header, 58 for ICMPv6. A 34-byte message puts 34 in byte 35.
        std::memcpy(pseudo, r.own_ip_v6.b.data(), 16);
        std::memcpy(pseudo + 16, r.ping_dest_v6.b.data(), 16);
        const uint32_t length = uint32_t(m.size());
        pseudo[32] = uint8_t(length >> 24);
        pseudo[33] = uint8_t(length >> 16);
        pseudo[34] = uint8_t(length >> 8);
        pseudo[35] = uint8_t(length);
        pseudo[39] = 58;
        sum = cl::inet_checksum_add(0, pseudo, sizeof pseudo);
    }
    // Summed while bytes 2 and 3 are still zero, as the checksum rule requires. For IPv4 the
    // starting sum is 0.
    const uint16_t checksum = cl::inet_checksum(sum, m.data(), m.size());
    std::memcpy(&m[2], &checksum, 2);
    const uint32_t sequence = uint32_t(m[6]) << 8 | m[7];
    if (v6) {
        cl::trace_write_w(&cl::msg_tracer, cl::format(u"sent wanarp v6: word[6]=0x%x ifindex=%#x name='%?', from %? to %?\n",
                         sequence, r.if_index, name, r.own_ip_v6, r.ping_dest_v6));
        s.send_to(m.data(), int(m.size()), cl::dual_ip_adr::from(r.ping_dest_v6), 0, cl::net_socket::trace_send_failure);
    } else {
        cl::trace_write_w(&cl::msg_tracer, cl::format(u"sent wanarp v4: word[6]=0x%x ifindex=%#x name='%?', from %? to %?\n",
                         sequence, r.if_index, name, r.own_ip, r.ping_dest));
        s.send_to_v4(m.data(), int(m.size()), r.ping_dest, 0, cl::net_socket::trace_send_failure);
    }
    // The calling thread blocks here, and the socket stays open until the wait has ended.
    const bool confirmed = done.wait_ms(wan_arp_wait_ms);
    if (!confirmed)
        cl::trace_write(&cl::msg_tracer, v6 ? "wanarp v6 not received by driver!\n" : "wanarp v4 not received by driver!\n");
    s.close();
    return confirmed;
}

}  // namespace

std::vector<uint8_t> wan_arp_message(bool v6, uint16_t identifier, bool shape, uint32_t if_index,
                                     std::u16string_view name)
{
    const size_t n = name.size();
    // The fixed 26 bytes are 20 before the name, a two-byte zero terminator and 4 for the CRC. The
    // name "ppp0" gives 34 bytes, with the name at 20 to 27 and the CRC at 30.
    std::vector<uint8_t> m(2 * n + 26, 0);
    m[0] = v6 ? 128 : 8;
    std::memcpy(&m[4], &identifier, 2);   // host order, as the platform's socket sends it
    m[6] = 0x80;
    m[7] = shape ? 1 : 0;
    put_le32(m, 8, wanarp::marker_1);
    put_le32(m, 12, wanarp::marker_2);
    put_le32(m, 16, if_index);
    for (size_t i = 0; i < n; ++i) {
        m[20 + 2 * i] = uint8_t(name[i]);
        m[21 + 2 * i] = uint8_t(name[i] >> 8);
    }
    uint32_t crc = 0xFFFFFFFF;
    // Covers the index, the name and its terminator: 4 + 2n + 2 bytes from offset 16. The ICMP
    // header and the markers stay outside.
    cl::crc32_update(crc, &m[16], 2 * n + 6);
    crc ^= wan_arp_check_mask;
    const size_t at = 22 + 2 * n;
    // Stored with the high byte first, unlike the little-endian fields before it.
    m[at] = uint8_t(crc >> 24);
    m[at + 1] = uint8_t(crc >> 16);
    m[at + 2] = uint8_t(crc >> 8);
    m[at + 3] = uint8_t(crc);
    return m;
}

bool answer_wan_arp_v4(const route_info_record& record, std::u16string_view name, bool shape)
{
    return send_probe(false, record, name, shape);
}

bool answer_wan_arp_v6(const route_info_record& record, std::u16string_view name, bool shape)
{
    return send_probe(true, record, name, shape);
}

}  // namespace velkond
