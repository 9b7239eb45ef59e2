// ndis_reader.cpp: the NET_BUFFER reader and its map hook.
#include "driver/ndis/ndis_reader.h"

#include <algorithm>
#include <cstring>

ndis_map_hook_fn ndis_map_hook = ndis_block_map_hook;

ndis_piece ndis_block_map_hook(ndis::mdl* m, uint32_t offset, uint64_t& skip)
{
    while (m) {
        // An offset at or past the MDL's end counts as no bytes instead of wrapping. With MDLs of
        // 100 and 200 bytes, offset 20 and skip 90, the first offers 80, so the second is returned
        // with skip 10.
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
    // The cached piece belongs to the old position, so each move must drop it.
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
    // The position may stand past the end; that gives 0, not a wrapped difference.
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
    // skip clears piece_length, so the rest of the piece must be stored after it.
    skip(n);
    piece = p.address + n;
    piece_length = p.length - n;
    return {p.address, n};
}

}  // namespace cl
