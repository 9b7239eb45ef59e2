// packet_writable.cpp: the private, writable copy of a packet's data with
// room opened at a given place, and the hook that keeps a packet's buffer
// list describing its data afterwards.
#include "driver/common/packet_writable.h"

#include <algorithm>
#include <cstring>

#include "platform/nt/pool.h"

packet_data_changed_fn packet_data_changed_hook = nullptr;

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

uint8_t* changed(cl::transfer_block* packet, uint8_t* data)
{
    if (packet_data_changed_hook)
        packet_data_changed_hook(packet);
    packet->set_pos(0);
    return data;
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
            return changed(packet, spans[0].data);
        }
    } else if (packet->pkt.flags & tb_private_buffer && packet->spans_in_use() == 1 && gap == 0) {
        // Already private and contiguous: nothing to copy.
        return changed(packet, spans[0].data);
    }
    // Data in the adapter's buffers, in several pieces, or without room
    // behind them: a private copy of them all, freed with the packet.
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
    return changed(packet, buffer);
}
