// port_accept.cpp: which packets a port takes: its traffic through the
// router, not what stays on the local network (own subnets, link-local
// addresses, broadcasts, most multicast); LAN peer exchange packets are
// taken and marked.
#include <atomic>
#include <cstring>

#include "common/format/tformat.h"
#include "driver/control/global_settings.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/control/driver_statics.h"
#include "driver/control/shared_stat_info.h"

namespace {

// Decides from the Ethernet header and the parsed IP header whether a port handles a frame.
// client_accepts_packet applies the global and port-wide gates, then branches by EtherType; IPv4
// and IPv6 frames are parsed into the caller's info and judged by accept_ipv4 or accept_ipv6. Both
// look at the peer, which is the source of an inbound packet and the destination of an outbound
// one. Their tests run from the exceptions to the general rules, so the order of the tests decides
// the result. A failed IP parse is counted through the port's chain.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t be32(const cl::ip_adr& a) { return be32(a.b.data()); }

// Compares the whole bytes first, then the leading bits of the next one. For 60 bits whole is 7
// and rest is 4: seven bytes go through memcmp and the eighth is compared under mask 0xF0. Zero
// bits match every address.
bool prefix_match(const cl::ipv6_adr& a, const cl::ipv6_adr& prefix, int32_t bits)
{
    // The clamp to 0 to 128 keeps memcmp within the 16 address bytes.
    if (bits < 0)
        bits = 0;
    if (bits > 128)
        bits = 128;
    const int whole = bits / 8;
    if (std::memcmp(a.b.data(), prefix.b.data(), size_t(whole)) != 0)
        return false;
    const int rest = bits % 8;
    // With 128 bits whole is 16, one past the last address byte, so the function has to return
    // before indexing with it.
    if (!rest)
        return true;
    const uint8_t mask = uint8_t(0xFF << (8 - rest));
    return (a.b[size_t(whole)] & mask) == (prefix.b[size_t(whole)] & mask);
}

// The header whose parse failed, as the analysis counters number it: the
// parser's error codes are that numbering (1 Ethernet, 2 IPv4, 3 IPv6,
// 4 ICMP, 5 TCP, 6 UDP); 0 (no error) and other codes are not counted.
uint32_t counted_kind(const cl::packet_info& info)
{
    const uint32_t error = info.error();
    return error <= 6 ? error : 0;
}

void client_count_packet(ndis_client* port, cl::mem_block_rd_base& rd, const cl::packet_info& info, bool inbound,
                         uint32_t start)
{
    if (!port->chain)
        return;
    // The failed parse may have moved the reader; the length counted runs from start.
    rd.set_pos(start);
    if (uint32_t kind = counted_kind(info))
        port->chain->count_forward(kind, inbound ? 1 : 0, rd.remaining());
}

bool accept_ipv4(ndis_client* port, const global_settings& g, const cl::packet_info& info, bool inbound,
                 uint16_t source_port, uint16_t destination_port, uint32_t& flags)
{
    const stat_info& s = *port->info;
    // Without a subnet mask no IPv4 packet is taken, not even one of the excluded address below.
    if (address_word(s.subnet_mask) == 0)
        return false;
    cl::ip_adr peer;
    std::memcpy(peer.b.data(), info.ip_header + (inbound ? 12 : 16), 4);
    const uint16_t peer_port = inbound ? source_port : destination_port;
    if (address_word(peer) != 0) {
        // Tested first, so this address is taken even if it is link-local or in one of the port's
        // own subnets.
        if (same_address(peer, g.exclude_v4))
            return true;
        if (peer.b[0] == 169 && peer.b[1] == 254)
            return false;
        if (address_word(peer) == 0xFFFFFFFFu)
            return false;
        // Has to come before the subnet test: a router normally lies in the port's own subnet, and
        // its DNS traffic would be refused there as local.
        if (peer_port == 53 && (same_address(peer, s.router_ip) || g.any_dns_adr))
            return true;
    } else if (inbound) {
        return false;
    }
    bool local = false;
    for (int i = 0; i < 16 && address_word(s.secondary_ip[i]) != 0; ++i)
        if ((be32(peer) & be32(s.secondary_mask[i])) == be32(s.secondary_net[i])) {
            local = true;
            break;
        }
    if (local) {
        // Both ports must equal the configured one; a configured port of 0 switches the exception
        // off, so packets without ports cannot match.
        const bool talk = g.net_talk_port && source_port == g.net_talk_port && destination_port == g.net_talk_port;
        if (talk && ((port->chain && port->chain->keeper_flag()) || g.net_talk_default)) {
            flags |= 1;
            return true;
        }
        return false;
    }
    // The multicast and hop tests below apply to outbound packets only.
    if (inbound)
        return true;
    // The mask covers first bytes 224 to 239, the whole IPv4 multicast range.
    if ((peer.b[0] & 0xF0) == 0xE0 && !g.mcast_router)
        return false;
    // Byte 8 is the time to live; a packet sent with 1 does not get past the first router.
    if (info.ip_header[8] == 1)
        return false;
    return true;
}

bool accept_ipv6(ndis_client* port, const global_settings& g, const cl::packet_info& info, bool inbound,
                 uint16_t source_port, uint16_t destination_port)
{
    const stat_info& s = *port->info;
    if (s.ip_addr_v6 == cl::ipv6_adr{})
        return false;
    cl::ipv6_adr peer;
    std::memcpy(peer.b.data(), info.ip_header + (inbound ? 8 : 24), 16);
    const cl::ipv6_adr all_routers = cl::ipv6_adr::from_groups({0xff02, 0, 0, 0, 0, 0, 0, 2});
    const cl::ipv6_adr all_nodes = cl::ipv6_adr::from_groups({0xff02, 0, 0, 0, 0, 0, 0, 1});
    const uint16_t peer_port = inbound ? source_port : destination_port;
    if (peer != cl::ipv6_adr{} && peer == g.exclude_v6)
        return true;
    // Stands before the link-local test because an IPv6 router is often known by its fe80 address,
    // which that test would refuse.
    if (peer_port == 53 && (g.any_dns_adr || peer == s.router_ip_v6 || peer == all_routers))
        return true;
    // Matches fe80::/10: the second byte may be 0x80 to 0xBF, as only its top two bits count.
    if (peer.b[0] == 0xFE && (peer.b[1] & 0xC0) == 0x80)
        return false;
    if (peer == cl::ipv6_adr{})
        return false;
    if (inbound)
        return !client_v6_local(port, peer);
    if (peer == all_routers || peer == all_nodes)
        return false;
    if (peer.b[0] == 0xFF && !g.mcast_router)
        return false;
    // Byte 7 is the hop limit, the counterpart of the IPv4 time to live.
    if (info.ip_header[7] == 1)
        return false;
    return !client_v6_local(port, peer);
}

}  // namespace

// Scans up to 32 prefixes and stops at the first zero address, so entries behind a gap are not
// seen. The port's info must be set.
bool client_v6_local(const ndis_client* port, const cl::ipv6_adr& address)
{
    const stat_info& s = *port->info;
    for (int i = 0; i < 32 && s.secondary_ipv6[i] != cl::ipv6_adr{}; ++i)
        if (prefix_match(address, s.secondary_ipv6[i], s.secondary_prefix_len[i]))
            return true;
    return false;
}

// Expects the reader just behind the 14-byte Ethernet header that eth points to. info is reset
// once the gates are passed; flags is only added to, so the caller sets its starting value.
bool client_accepts_packet(ndis_client* port, const uint8_t* eth, cl::mem_block_rd_base& rd, bool inbound,
                           cl::packet_info& info, uint32_t& flags)
{
    global_settings* gp = the_global_settings();
    if (!gp || !port->info)
        return false;
    const global_settings& g = *gp;
    const stat_info& s = *port->info;
    // Mode 1 refuses both directions, 4 the outbound and 5 the inbound one.
    if (g.passthru == 1 || (g.passthru == 4 && !inbound) || (g.passthru == 5 && inbound))
        return false;
    if (port->chain && port->chain->shutting_down)
        return false;
    const uint16_t ether_type = uint16_t(eth[12] << 8 | eth[13]);
    const uint32_t start = rd.position();
    info = cl::packet_info{};
    // A WAN adapter takes whatever parses, without any look at addresses.
    if (s.is_wan_adapter) {
        if (s.ts_state == 0)
            return false;
        if (info.parse(rd, ether_type))
            return true;
        client_count_packet(port, rd, info, inbound, start);
        return false;
    }
    switch (ether_type) {
    case 0x0806: {
        if (rd.remaining() < 28)
            return false;
        // Here peer is the port's side of the frame: the destination MAC inbound, the source MAC
        // outbound.
        const uint8_t* peer = inbound ? eth : eth + 6;
        static constexpr uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        const bool accepted = std::memcmp(peer, s.interface_mac.b.data(), 6) == 0 ||
                              (inbound && std::memcmp(peer, broadcast, 6) == 0);
        if (accepted) {
            // The chain sees the ARP header: the analysis learns addresses
            // from it, and the budget gate lets ARP pass by its EtherType.
            info.parse(rd, ether_type);
            info.payload_offset = uint16_t(start);
            rd.set_pos(start);
        }
        return accepted;
    }
    case 0x8808: {
        const uint32_t n = mac_control_frames.fetch_add(1);
        // Limits the trace to the first four frames; later ones are refused silently.
        if (n < 4) {
            const uint8_t* op = cl::read_exact(rd, 2);
            rd.set_pos(start);
            if (op)
                cl::trace_format(&cl::msg_tracer, "MAC control frame received: opcode %#x !\n",
                                 uint32_t(op[0] << 8 | op[1]));
        }
        return false;
    }
    case 0x8863:
        return false;
    case 0x0800:
    case 0x86DD:
        break;
    default: {
        if (!s.is_bridged)
            return false;
        cl::eth_adr peer;
        std::memcpy(peer.b.data(), inbound ? eth + 6 : eth, 6);
        // The zero test matters while a router MAC is still unset: a zero peer would otherwise
        // equal it.
        if (peer == cl::eth_adr{} || (peer != s.router_mac && peer != s.router_mac_v6))
            return false;
        info.kind = 0;
        info.ether_type = ether_type;
        // Nothing was parsed, so the length is the whole frame's, its Ethernet header included.
        info.ip_length = uint16_t(rd.remaining() + 14);
        info.payload_offset = uint16_t(start);
        return true;
    }
    }
    if (!info.parse(rd, ether_type)) {
        client_count_packet(port, rd, info, inbound, start);
        return false;
    }
    // Both stay 0 when there is no TCP or UDP header to read, and then no port rule matches.
    uint16_t source_port = 0, destination_port = 0;
    if ((info.kind & (cl::packet_info::kind_tcp | cl::packet_info::kind_udp)) && info.transport_header) {
        source_port = uint16_t(info.transport_header[0] << 8 | info.transport_header[1]);
        destination_port = uint16_t(info.transport_header[2] << 8 | info.transport_header[3]);
    }
    if (s.is_bridged) {
        // A bridged port takes everything; the peer exchange's datagrams
        // still get their mark, so that the exchange finds them.
        if (info.is_ipv4())
            accept_ipv4(port, g, info, inbound, source_port, destination_port, flags);
        return true;
    }
    if (info.is_ipv4())
        return accept_ipv4(port, g, info, inbound, source_port, destination_port, flags);
    return accept_ipv6(port, g, info, inbound, source_port, destination_port);
}
