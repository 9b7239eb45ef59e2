// wanarp.cpp: WAN-ARP notifications: the service's marked echo request on a
// WAN link, checked (markers, checksum, hop limit 1), gives the link's port
// its interface index, connection name, router and interface MACs and
// shaping state, drops stale ports of the same interface and wakes user
// mode through the WAN-ARP event.
#include "driver/analyze/port_calls.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/address/address.h"
#include "common/format/tformat.h"
#include "common/sync/mutex_auto.h"
#include "common/trace/tracer.h"
#include "driver/control/start_shares.h"
#include "driver/control/global_settings.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/control/sh_event.h"
#include "driver/control/shared_stat_info.h"
#include "driver/port/wanarp_format.h"

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The connection name: the units of the name field up to its first NUL.
// The field ends where the checksum begins, so a short message has none.
std::u16string name_of(const wanarp_packet& p)
{
    std::u16string name;
    const uint32_t units = p.length >= wanarp::name_offset + wanarp::trailer_bytes
                               ? (p.length - wanarp::name_offset - wanarp::trailer_bytes) / 2
                               : 0;
    for (uint32_t i = 0; i < units; ++i) {
        const uint8_t* u = p.icmp + wanarp::name_offset + 2 * i;
        const char16_t c = char16_t(u[0] | u[1] << 8);
        if (!c)
            break;
        name += c;
    }
    return name;
}

void fill_record(stat_info& s, bool v6, const cl::eth_adr& router, const cl::eth_adr& own, const std::u16string& name,
                 int32_t ts_state, uint32_t ifindex)
{
    (v6 ? s.router_mac_v6 : s.router_mac) = router;
    s.interface_mac = own;
    const size_t n = std::min<size_t>(name.size(), 256);
    std::memcpy(s.conn_name, name.data(), n * sizeof(char16_t));
    s.conn_name[n] = 0;
    s.ts_state = ts_state;
    s.ifindex = ifindex;
}

// Ports of one link share bytes 2 to 4 of their MAC.
bool same_link(const cl::eth_adr& a, const cl::eth_adr& b) { return std::equal(a.b.begin() + 2, a.b.begin() + 5, b.b.begin() + 2); }

}  // namespace

bool wanarp_packet_parse(const wanarp_packet& p)
{
    if (!p.icmp || !p.link_header || p.length < wanarp::min_length || le32(p.icmp + 8) != wanarp::marker_1 ||
        le32(p.icmp + 12) != wanarp::marker_2)
        return false;
    if (wanarp::checksum(p.icmp, p.length) != be32(p.icmp + p.length - wanarp::trailer_bytes)) {
        cl::trace_msg_sz("wanarp: crc mismatch\n");
        return false;
    }
    if (p.hop_limit != 1) {
        cl::trace_format(&cl::msg_tracer, "wanarp: ttl = %?\n", uint32_t(p.hop_limit));
        return false;
    }
    cl::eth_adr link, own;
    std::memcpy(link.b.data(), p.link_header, 6);
    std::memcpy(own.b.data(), p.link_header + 6, 6);
    const uint16_t sequence = uint16_t(p.icmp[6] << 8 | p.icmp[7]);
    const uint32_t ifindex = le32(p.icmp + wanarp::ifindex_offset);
    const std::u16string name = name_of(p);
    cl::trace_format(&cl::msg_tracer, "received wanarp %?: len=%? word[6]=0x%x ifindex=%#x router_mac=%? name='%?'\n",
                     p.v6 ? "v6" : "v4", p.length, uint32_t(sequence), ifindex, link,
                     name.substr(0, 40));
    if (sequence != wanarp::sequence_plain && sequence != wanarp::sequence_shape)
        return false;
    if (cl::sh_event* e = p.v6 ? wan_arp_event_v6 : wan_arp_event)
        e->set();
    const uint32_t shaping = sequence == wanarp::sequence_shape ? 1 : 0;

    ndis_client* port = nullptr;
    {
        cl::mutex_auto g(&port_table.lock);
        // A WAN port of the chain the request came through; never a LAN
        // port (whose link MAC is all zero) nor a port of another adapter.
        for (ndis_client* q : port_table.ports)
            if (q->is_wan && q->mac == link && link != cl::eth_adr{} &&
                (!p.chain || (q->chain && static_cast<const chain_parts*>(q->chain) == p.chain))) {
                port = q;
                port->refs.fetch_add(1);
                break;
            }
    }
    if (!port) {
        cl::trace_format(&cl::msg_tracer, "no port found for WAN %? connection '%?': mac=%? ifindex=%#x, ts=%?\n",
                         p.v6 ? "v6" : "v4", name, link, ifindex, shaping);
        return true;
    }
    const global_settings* g = the_global_settings();
    const int32_t ts_state = sequence == wanarp::sequence_plain ? 0 : (g && g->shape ? 2 : 1);
    if (port->info)
        fill_record(*port->info, p.v6, link, own, name, ts_state, ifindex);
    if (port->chain && port->chain->info && port->chain->info != port->info)
        fill_record(*port->chain->info, p.v6, link, own, name, ts_state, ifindex);
    port->ifindex = ifindex;
    if (port->chain)
        port->chain->set_conn_name(u"WAN-" + name);
    if (p.v6)
        cl::trace_format(&cl::msg_tracer, "WAN v6 connection '%?' %p: router_mac_v6=%?, ifindex=%#x, ts=%?\n", name,
                         static_cast<void*>(port), link, ifindex, shaping);
    else
        cl::trace_format(&cl::msg_tracer, "WAN v4 connection '%?' %p: router_mac=%?, ifindex=%#x, ts=%?\n", name,
                         static_cast<void*>(port), link, ifindex, shaping);

    cl::mutex_auto g2(&port_table.lock);
    const std::vector<ndis_client*> ports = port_table.ports;
    for (ndis_client* q : ports)
        if (q != port && q->is_wan && q->ifindex == ifindex && !same_link(q->mac, port->mac)) {
            std::erase(port_table.ports, q);
            client_release(q);
        }
    client_release(port);
    return true;
}
