// ts_info.h: the per-packet record of the chain layers that travels in the
// info area of every packet block: what the packet parser found, and the
// fields the analysis layer stamps for the layers below it.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/packet/headers.h"
#include "common/packet/transfer_block.h"
#include "driver/common/packet_entry_info.h"

class ts_analyze;
struct tcp_con;
struct udp_con;
struct ping_sig;

// One list link of a packet: its neighbours (the node's owner is the record
// that holds it). A packet can be on four lists at once.
struct ts_info_link {
    void* next = nullptr;
    void* prev = nullptr;
};
// The link of a TCP connection's in-driver packet list (the class queue's is
// class_queue_link, 0).
inline constexpr uint32_t con_packet_link = 1;

// The entry's offload_flags as the packet entry sets them from the NDIS
// per-packet information: bit 0 a large send (with its MSS) or a coalesced
// receive (with its segment count); bits 1-2 the IP header checksum: 0
// failed, 2 good, 4 not checked; bits 3-4 the transport checksum: 8 good,
// 16 not checked, 0 failed.
inline constexpr uint8_t offload_lso = 0x01;             // send: segmentation offload with mss
inline constexpr uint8_t offload_coalesced = 0x01;       // receive: segments coalesced into one
inline constexpr uint8_t offload_ip_good = 0x02;
inline constexpr uint8_t offload_ip_unchecked = 0x04;
inline constexpr uint8_t offload_l4_good = 0x08;
inline constexpr uint8_t offload_l4_unchecked = 0x10;
inline constexpr uint8_t offload_unchecked = offload_ip_unchecked | offload_l4_unchecked;
// The three states of each checksum.
inline bool offload_ip_failed(uint8_t f) { return !(f & (offload_ip_good | offload_ip_unchecked)); }
inline bool offload_ip_checked(uint8_t f) { return f & offload_ip_good; }
inline bool offload_l4_failed(uint8_t f) { return !(f & (offload_l4_good | offload_l4_unchecked)); }
inline bool offload_l4_checked(uint8_t f) { return f & offload_l4_good; }

// flags bits.
inline constexpr uint8_t tsf_received = 0x01;
inline constexpr uint8_t tsf_ip_valid = 0x02;
inline constexpr uint8_t tsf_ordinary = 0x04;
inline constexpr uint8_t tsf_not_accounted = 0x08;
inline constexpr uint8_t tsf_net_talk = 0x10;
inline constexpr uint8_t tsf_segment = 0x20;        // set by the TCP tracker: data, SYN or FIN
inline constexpr uint8_t tsf_overtaking = 0x40;     // the scheduler sent this test ping before older packets
inline constexpr uint8_t tsf_fragment = 0x80;
// flags2 bits (bit 0: the analysis layer's own).
inline constexpr uint8_t tsf2_data_or_control = 0x02;   // TCP tracker: data, SYN, FIN or RST

// Ping kind 15: not a test ping.
inline constexpr uint32_t ping_kind_none = 15;

struct ts_info {
    // Written by the packet entry while it chose the packet's port: the
    // parse (offsets from the frame's start), the offload information and
    // the LAN peer exchange mark (port_flags bit 0).
    packet_entry_info entry;

    // Stamped by the analysis layer.
    uint64_t seq = 0;
    uint64_t byte_stamp = 0;
    uint64_t time_us = 0;
    ts_analyze* analyzer = nullptr;
    const uint8_t* hdr = nullptr;
    cl::transfer_block* packet = nullptr;
    ts_info_link links[4];
    tcp_con* tcp = nullptr;
    udp_con* udp = nullptr;
    ping_sig* pending_sig = nullptr;
    uint8_t src[16] = {};
    uint8_t dst[16] = {};
    uint16_t ip_len = 0;
    uint8_t ttl = 0;
    uint8_t tos = 0;
    uint8_t flags = 0;
    uint8_t flags2 = 0;
    uint32_t line_word = 0;       // bits 0-3 ping kind, 4-20 line size
    uint32_t wire_total = 0;      // low 17 bits: IP bytes of all segments
    uint16_t seg_size = 0;
    uint8_t seg_count = 0;

    bool received() const { return flags & tsf_received; }
    // Ethernet, IP and transport header bytes.
    uint32_t header_bytes() const
    {
        const uint32_t start = entry.reader_position ? entry.reader_position : 14;
        return entry.parse.payload_offset >= start ? entry.parse.payload_offset - start + 14u : 14u;
    }
    bool net_talk_mark() const { return entry.port_flags & 1; }
    uint32_t ping_kind() const { return line_word & 0x0F; }
    void set_ping_kind(uint32_t kind) { line_word = (line_word & ~0x0Fu) | (kind & 0x0F); }
};

// The in-driver packet list of a TCP connection (built in driver/analyze):
// a packet the tracker accepted joins its connection's list (info.tcp set,
// info.packet its block) and stays there until it leaves the driver or is
// dropped; a connection that goes first clears the reference of every
// packet still listed, so no packet ever points at a freed record.
void ts_info_link_con(ts_info& info);
// Before a packet leaves the driver (or is dropped; the block's destruction
// does it too): it leaves its connection's list and forgets the connection.
// Nothing for a packet that is on no connection's list.
void ts_info_release(cl::transfer_block* pkt);
// A connection goes: every packet still listed loses its reference.
void tcp_con_forget_packets(tcp_con& con);

// The size every packet block reserves for its per-packet record.
inline constexpr uint32_t ts_info_area_size = 288;
static_assert(sizeof(ts_info) <= ts_info_area_size, "ts_info must fit the packet block's info area");

inline ts_info* ts_info_of(cl::transfer_block* pkt)
{
    return static_cast<ts_info*>(pkt->info());
}

// Builds a fresh record in the block's info area and parses the frame's IP
// and transport headers into it, as the packet entry fills it (for tests,
// benchmarks and packets the driver builds itself): neither checksum checked
// by an adapter. The
// frame lies in the block's first span. False when the frame is shorter than
// an Ethernet header.
bool ts_info_parse_frame(cl::transfer_block* pkt);

// The EtherType of the frame in the block's first span (0 when too short).
uint16_t frame_ether_type(cl::transfer_block* pkt);
