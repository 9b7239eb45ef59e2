// nbl_trace.h: the text rendering of a buffer list with its buffers (and at
// the highest trace level its MDLs, hex dumps and the decoded frame), and
// the ring of the last eight renderings kept for a debugger.
#pragma once

#include <cstdint>
#include <string>

#include "common/packet/transfer_block.h"
#include "platform/ndis/nbl.h"

// decode: 0 no MDL part, 1 a received frame, -1 a frame to send.
std::string nbl_dump(const ndis::net_buffer_list* nbl, const char* name, int decode);
// For each packet the entry made, when func_trace is above 1: kept in the
// ring, and traced when func_trace is above 2.
void nbl_trace(cl::transfer_block* packet, const ndis::net_buffer_list* nbl, bool is_send);

inline constexpr uint32_t nbl_trace_ring_size = 8;
struct nbl_trace_entry {
    const void* nbl = nullptr;
    const void* packet = nullptr;
    std::string text;
    uint8_t is_send = 0;
};
// A copy of one ring slot and the write index (for inspection and tests).
nbl_trace_entry nbl_trace_ring_entry(uint32_t slot);
uint32_t nbl_trace_ring_index();
