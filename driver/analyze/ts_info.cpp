// ts_info.cpp: the parse of a frame into its per-packet record, and the
// in-driver packet list of a TCP connection.
#include "driver/common/ts_info.h"

#include <algorithm>
#include <new>

#include "common/packet/mem_block.h"
#include "driver/common/tcp_con.h"

namespace {

ts_info_link& con_node(ts_info& info)
{
    return info.links[con_packet_link];
}

}  // namespace

// A packet is on its connection's list exactly while its block's destroy
// hook is this list's: the hook is cleared with the block, so an information
// area that no analysis stamped is never read.
void ts_info_link_con(ts_info& info)
{
    cl::transfer_block* pkt = info.packet;
    tcp_con* con = info.tcp;
    if (!pkt || !con || ts_info_of(pkt) != &info)
        return;
    if (pkt->on_destroy == &ts_info_release)
        ts_info_release(pkt);
    info.tcp = con;
    ts_info_link& node = con_node(info);
    node.next = nullptr;
    node.prev = con->packets.prev;
    if (auto* last = static_cast<ts_info*>(con->packets.prev))
        con_node(*last).next = &info;
    else
        con->packets.next = &info;
    con->packets.prev = &info;
    pkt->on_destroy = &ts_info_release;
}

void ts_info_release(cl::transfer_block* pkt)
{
    if (!pkt || pkt->on_destroy != &ts_info_release)
        return;
    pkt->on_destroy = nullptr;
    ts_info& info = *ts_info_of(pkt);
    tcp_con* con = info.tcp;
    ts_info_link& node = con_node(info);
    auto* next = static_cast<ts_info*>(node.next);
    auto* prev = static_cast<ts_info*>(node.prev);
    if (con) {
        (prev ? con_node(*prev).next : con->packets.next) = next;
        (next ? con_node(*next).prev : con->packets.prev) = prev;
    }
    node = ts_info_link{};
    info.tcp = nullptr;
}

void tcp_con_forget_packets(tcp_con& con)
{
    auto* p = static_cast<ts_info*>(con.packets.next);
    while (p) {
        auto* next = static_cast<ts_info*>(con_node(*p).next);
        con_node(*p) = ts_info_link{};
        p->tcp = nullptr;
        if (p->packet)
            p->packet->on_destroy = nullptr;
        p = next;
    }
    con.packets = ts_info_link{};
}

uint16_t frame_ether_type(cl::transfer_block* pkt)
{
    if (pkt->spans_in_use() == 0 || pkt->spans()[0].length < 14)
        return 0;
    return cl::get_be16(pkt->spans()[0].data + 12);
}

bool ts_info_parse_frame(cl::transfer_block* pkt)
{
    ts_info* info = new (pkt->info()) ts_info();
    info->packet = pkt;
    info->entry.offload_flags = offload_unchecked;
    if (pkt->spans_in_use() == 0 || pkt->spans()[0].length < 14)
        return false;
    cl::tb_span& span = pkt->spans()[0];
    const uint16_t type = cl::get_be16(span.data + 12);
    info->entry.reader_position = 14;
    // As the packet entry marks a frame without checksum information.
    info->entry.offload_flags = offload_ip_unchecked | offload_l4_unchecked;
    pkt->set_pos(14);
    if (type == cl::ether_type_ipv4 || type == cl::ether_type_ipv6) {
        cl::parse_packet_headers(*pkt, type, info->entry.parse);
    } else {
        info->entry.parse.ether_type = type;
        info->entry.parse.ip_header = span.data + 14;
        info->entry.parse.ip_length = uint16_t(std::min<uint64_t>(pkt->length() - 14, span.length - 14));
        info->entry.parse.payload_offset = 14;
    }
    return true;
}
