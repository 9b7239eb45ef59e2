// packet_writable.h: the one way a layer changes a packet's data: a private,
// contiguous, writable copy with room opened at a given place, after which
// the buffer list the packet may already carry describes the new data.
#pragma once

#include <cstdint>

#include "common/packet/transfer_block.h"

// A bit of a packet's flags byte (cl::tb_packet_fields::flags): the data
// live in a buffer the packet owns and frees.
inline constexpr uint8_t tb_private_buffer = 0x08;

// A contiguous writable copy of the packet's data with gap bytes opened at
// pos (bytes before pos unchanged, the rest behind the gap; the gap's
// content is the caller's to fill). The packet's spans and length cover the
// gap afterwards; its read position is 0. Null when memory is short (the
// packet is then unchanged).
uint8_t* packet_make_writable(cl::transfer_block* packet, uint32_t pos, uint32_t gap);

// Called after a packet's data moved or grew, so that a buffer list made for
// the packet before (a received packet copied at the entry carries one)
// describes the new data. The adapter side installs it; without one, a list
// is made from the packet's spans when it leaves.
using packet_data_changed_fn = void (*)(cl::transfer_block* packet);
extern packet_data_changed_fn packet_data_changed_hook;
