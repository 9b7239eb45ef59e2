// ts_info.cpp: the parse of a frame into its per-packet record.
#include "driver/common/ts_info.h"

#include <algorithm>
#include <new>

#include "common/packet/mem_block.h"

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
