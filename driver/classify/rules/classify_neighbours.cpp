// classify_neighbours.cpp: the stand-ins of classify_neighbours.h: the fill
// of the per-packet record from the packet's headers, the port's ordered TCP
// connections and the scheduler's connection sweep.
#include "driver/classify/rules/classify_neighbours.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/packet/headers.h"
#include "driver/classify/rules/traffic_class.h"

namespace classify_standin {

// Fills the per-packet record that classification reads, keeps a port's TCP connections sorted by
// address pair, and maintains the links between packets, connections and classes. A record is
// built inside its packet's block, may then be linked into a class queue, and is unlinked through
// its queue_owner. Before a class goes away, its connections have to drop their pointers to it.
// The functions at the end give fixed answers for a port without a running scheduler.
bool tcp_address_less(const cl::dual_ip_adr& remote_a, const cl::dual_ip_adr& local_a,
                      const cl::dual_ip_adr& remote_b, const cl::dual_ip_adr& local_b)
{
    // Comparing the raw 16 bytes gives one total order for both address families; the local
    // address matters only when the remote ones are equal.
    const int r = std::memcmp(remote_a.b.data(), remote_b.b.data(), 16);
    if (r != 0)
        return r < 0;
    return std::memcmp(local_a.b.data(), local_b.b.data(), 16) < 0;
}

void port_analysis::add_tcp(tcp_con* con)
{
    // Ports are not part of the key, so several connections between the same two addresses are
    // neighbours in the list. upper_bound puts a new one behind its equals, keeping them in order
    // of arrival.
    auto at = std::upper_bound(by_address.begin(), by_address.end(), con, [](const tcp_con* a, const tcp_con* b) {
        return tcp_address_less(a->remote_adr, a->local_adr, b->remote_adr, b->local_adr);
    });
    by_address.insert(at, con);
}

void port_analysis::remove_tcp(tcp_con* con)
{
    // Searches by pointer and not by address, so it takes out exactly this connection among equals
    // and does nothing if it is not listed.
    by_address.erase(std::remove(by_address.begin(), by_address.end(), con), by_address.end());
}

ts_info* ts_info_fill(cl::transfer_block* block, uint16_t ether_type, bool received)
{
    if (block->info_size() < sizeof(ts_info))
        return nullptr;
    // Construction resets every field, the queue links included. A record still in a queue must be
    // released first, or its neighbours would keep pointing at it.
    ts_info* t = new (block->info()) ts_info{};
    t->block = block;
    t->ether_type = ether_type;
    block->set_pos(0);
    const uint32_t available = block->remaining();
    t->packet_length = available;
    if (received)
        t->flags |= ts_info::f_rx;
    // The record is filled in stages, and each early return leaves a usable one: here just block,
    // type, length and direction, later the IP fields without the transport ones. Readers
    // therefore test the flags before using a header pointer.
    if (ether_type != cl::ether_type_ipv4 && ether_type != cl::ether_type_ipv6)
        return t;

    cl::packet_info h;
    // The IP length field has 16 bits; a larger block is capped at 65535 instead of wrapping to a
    // small number.
    h.ip_length = uint16_t(std::min<uint32_t>(available, 0xFFFF));
    const bool ok = cl::parse_packet_headers(*block, ether_type, h);
    // Parsing may move the reader, so it is put back to the IP header on success and failure
    // alike.
    block->set_pos(0);
    const uint8_t err = h.error();
    // A transport header that is cut short leaves the IP header valid.
    const bool ip_ok = ok || err == cl::packet_info::err_tcp || err == cl::packet_info::err_udp ||
                       err == cl::packet_info::err_icmp;
    if (!ip_ok || !h.ip_header)
        return t;
    const uint8_t* ip = h.ip_header;
    t->flags |= ts_info::f_ip_valid;
    t->ip_header = ip;
    t->ip_protocol = h.protocol;
    t->ip_length = h.ip_length;
    t->ip_payload_length = h.transport_length;
    t->frag_offset = h.frag_offset;
    t->more_fragments = h.more_fragments;
    if (h.is_fragment())
        t->flags |= ts_info::f_fragment;
    if (h.is_ipv4()) {
        t->flags |= ts_info::f_ipv4;
        t->tos = ip[1];
        t->ttl = ip[8];
        t->source = cl::dual_ip_adr::from(cl::ip_adr{{ip[12], ip[13], ip[14], ip[15]}});
        t->dest = cl::dual_ip_adr::from(cl::ip_adr{{ip[16], ip[17], ip[18], ip[19]}});
        t->ip_options = h.ip_options;
        t->ip_options_length = uint16_t(h.ip_options_length());
    } else {
        t->flags |= ts_info::f_ipv6;
        // The IPv6 traffic class straddles two bytes: first bytes 0x6B 0x80 give 0xB0 | 0x08 =
        // 0xB8.
        t->tos = uint8_t((ip[0] & 0x0F) << 4 | ip[1] >> 4);
        t->ttl = ip[7];
        std::memcpy(t->source.b.data(), ip + 8, 16);
        std::memcpy(t->dest.b.data(), ip + 24, 16);
    }
    if (!ok)
        return t;
    t->transport_header = h.transport_header;
    t->payload_offset = h.payload_offset;
    if (h.kind & cl::packet_info::kind_icmp)
        t->flags |= ts_info::f_icmp;
    if (h.kind & cl::packet_info::kind_udp)
        t->flags |= ts_info::f_udp;
    if (h.kind & cl::packet_info::kind_tcp) {
        t->flags |= ts_info::f_tcp;
        const uint32_t thl = h.tcp_header_length();
        t->tcp_options = h.tcp_options;
        t->tcp_options_length = uint16_t(thl - 20);
        // With 52 bytes of IP payload and a 32-byte TCP header, 12 bytes are options and 20 are
        // payload. A payload no longer than the header gives 0 instead of an unsigned wrap.
        t->tcp_payload_length = uint16_t(t->ip_payload_length > thl ? t->ip_payload_length - thl : 0);
    }
    return t;
}

void ts_info_release(ts_info* info)
{
    // A null owner means the record is not queued, so releasing it twice is harmless. At either
    // end of the queue a missing neighbour means the owner's head or tail has to move instead.
    auto* owner = static_cast<traffic_class*>(info->queue_owner);
    if (!owner)
        return;
    if (info->queue_prev)
        info->queue_prev->queue_next = info->queue_next;
    else
        owner->queue_head = info->queue_next;
    if (info->queue_next)
        info->queue_next->queue_prev = info->queue_prev;
    else
        owner->queue_tail = info->queue_prev;
    info->queue_next = info->queue_prev = nullptr;
    info->queue_owner = nullptr;
}

void cons_forget_class(port_analysis* port, traffic_class* cls)
{
    if (!port)
        return;
    // The saved class must be cleared as well, otherwise a later con_restore_class would bring
    // back a pointer to the forgotten class.
    for (tcp_con* c : port->by_address) {
        if (c->cls == cls)
            c->cls = nullptr;
        if (c->saved_cls == cls)
            c->saved_cls = nullptr;
    }
    for (udp_con* c : port->udp_cons) {
        if (c->cls == cls)
            c->cls = nullptr;
        if (c->saved_cls == cls)
            c->saved_cls = nullptr;
    }
}


void con_set_temp_class(xcb_base& con, traffic_class* cls)
{
    // A second temporary class does not overwrite the saved one: going from A to B to C keeps A,
    // and restoring returns to A.
    if (!con.saved_cls)
        con.saved_cls = con.cls;
    con.cls = cls;
    con.temp_prio = true;
}

void con_restore_class(xcb_base& con)
{
    con.cls = con.saved_cls;
    con.saved_cls = nullptr;
    con.temp_prio = false;
}

}  // namespace classify_standin

void schedule_ini_sync_sections() {}

std::string shaping_state_text(const stat_info*, bool always) { return always ? "shaping is inactive" : ""; }
uint32_t stat_keeper_tx_speed(const stat_info*) { return 0; }
uint32_t port_max_queue_size(const stat_info*) { return 0; }
