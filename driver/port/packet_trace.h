// packet_trace.h: packets written to the packet dump (dump.txt) at the dump
// points of the port: the whole frame as the port sends or receives it, and
// a frame as the port table looks it up, given its Ethernet header apart.
#pragma once

#include <cstdint>
#include <string>

#include "common/packet/mem_block.h"

// Writes the dump text of the packet (its block from the start, at most
// 65,866 bytes) with the prefix to the packet dump; ARP frames only with
// dump_arp on. flags: cl::dump_rx for a received packet; parsed_flags: the
// packet record's offload flags (checksum states). The reader's position is
// kept.
void trace_packet(cl::mem_block_rd_base& packet, uint32_t flags, const char* prefix, uint8_t parsed_flags);

// The dump text of a frame whose 14-byte Ethernet header lies apart: the
// header, then the reader's bytes from its position on (at most 65,866 in
// all). The reader's position is kept.
std::string dump_frame(const uint8_t* ethernet, cl::mem_block_rd_base& rd, uint8_t parsed_flags, uint32_t flags,
                       const char* prefix);
