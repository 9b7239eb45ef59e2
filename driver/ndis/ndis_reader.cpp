// ndis_reader.cpp: the NET_BUFFER reader and its map hook, and the
// writable copy of a packet's data.
#include "driver/ndis/ndis_reader.h"

#include <algorithm>
#include <cstring>

#include "driver/ndis/nbl_store.h"
#include "platform/nt/pool.h"

ndis_map_hook_fn ndis_map_hook = ndis_block_map_hook;

ndis_piece ndis_block_map_hook(ndis::mdl* m, uint32_t offset, uint64_t& skip)
{
    while (m) {
        uint64_t here = m->byte_count > offset ? m->byte_count - offset : 0;
        if (skip < here) {
            void* va = ndis::mdl_system_address(m);
            if (!va)
                return {};
            return {static_cast<uint8_t*>(va) + offset, here};
        }
        skip -= here;
        m = m->next;
        offset = 0;
    }
    return {};
}

namespace cl {

void ndis_mem_block::set_pos(uint32_t p)
{
    pos = p;
    piece_length = 0;
}

void ndis_mem_block::skip(uint32_t n)
{
    pos += n;
    piece_length = 0;
}

void ndis_mem_block::back(uint32_t n)
{
    pos -= n;
    piece_length = 0;
}

uint32_t ndis_mem_block::remaining() const
{
    return pos < data_length ? uint32_t(data_length - pos) : 0;
}

mem_span ndis_mem_block::next_span(uint32_t max)
{
    if (piece_length != 0) {
        uint32_t n = uint32_t(std::min<uint64_t>(max, piece_length));
        uint8_t* at = piece;
        skip(n);
        return {at, n};
    }
    uint64_t skip_bytes = pos;
    ndis_piece p = ndis_map_hook(mdl, mdl_offset, skip_bytes);
    if (!p.address)
        return {};
    p.address += skip_bytes;
    p.length -= skip_bytes;
    uint32_t n = uint32_t(std::min<uint64_t>(max, p.length));
    skip(n);
    piece = p.address + n;
    piece_length = p.length - n;
    return {p.address, n};
}

}  // namespace cl

namespace {

// Copies the packet's data into a new buffer with the gap opened.
uint8_t* copy_with_gap(cl::transfer_block* packet, uint32_t pos, uint32_t gap, uint64_t& size)
{
    packet->set_pos(0);
    uint64_t total = 0;
    for (uint64_t i = 0; i < packet->spans_in_use(); ++i)
        total += packet->spans()[i].length;
    total = std::min<uint64_t>(total, packet->length());
    pos = uint32_t(std::min<uint64_t>(pos, total));
    size = total + gap;
    uint8_t* buffer = static_cast<uint8_t*>(nt::allocate_pool_with_tag(nt::pool_type::non_paged, size ? size : 1,
                                                                       nt::make_tag("tum$")));
    if (!buffer)
        return nullptr;
    uint64_t at = 0;
    while (at < pos) {
        cl::mem_span s = packet->next_span(uint32_t(pos - at));
        if (!s.data || !s.length)
            break;
        std::memcpy(buffer + at, s.data, s.length);
        at += s.length;
    }
    at += gap;
    while (at < size) {
        cl::mem_span s = packet->next_span(uint32_t(std::min<uint64_t>(size - at, 0xFFFFFFFF)));
        if (!s.data || !s.length)
            break;
        std::memcpy(buffer + at, s.data, s.length);
        at += s.length;
    }
    return buffer;
}

}  // namespace

uint8_t* packet_make_writable(cl::transfer_block* packet, uint32_t pos, uint32_t gap)
{
    packet->set_pos(0);
    cl::tb_span* spans = packet->spans();
    const bool own_area = !packet->pkt.received_nbl && packet->spans_in_use() == 1 &&
                          spans[0].data == packet->own_data() && !(packet->pkt.flags & tb_private_buffer);
    if (own_area) {
        // The data lie in the block's own area: move the tail up in place
        // when the area has the room, and let the span cover the gap.
        uint64_t length = spans[0].length;
        uint32_t at = uint32_t(std::min<uint64_t>(pos, length));
        if (length + gap <= packet->own_capacity()) {
            std::memmove(spans[0].data + at + gap, spans[0].data + at, size_t(length - at));
            spans[0].length = length + gap;
            packet->set_fill_length(uint32_t(length + gap));
            packet->recount_length();
            packet->set_pos(0);
            return spans[0].data;
        }
    }
    // Data in NDIS's buffers, in several pieces, or without room behind
    // them: a private copy of them all, freed with the packet.
    uint64_t size = 0;
    uint8_t* buffer = copy_with_gap(packet, pos, gap, size);
    if (!buffer) {
        packet->set_pos(0);
        return nullptr;
    }
    if (packet->pkt.flags & tb_private_buffer)
        nt::free_pool(spans[0].data);
    spans[0] = {buffer, size};
    packet->set_span_count(1);
    packet->pkt.flags |= tb_private_buffer;
    packet->recount_length();
    packet->set_pos(0);
    return buffer;
}
