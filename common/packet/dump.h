// dump.h: one captured packet as text: a readable block (header line, hex
// lines of headers and payload, a summary that decodes IPv4 and IPv6 with
// TCP, UDP, ICMP and ICMPv6 and reports checksum findings) or the K12 text
// form that packet analysers import; with the helpers it is built from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/packet/headers.h"
#include "common/packet/mem_block.h"

namespace cl {

// Dump flags; callers combine their own bits with the global dump flags.
inline constexpr uint32_t dump_rx = 0x1;              // received; clear: sent
inline constexpr uint32_t dump_no_tcp_data = 0x2;     // no TCP payload lines when the checksum is trusted
inline constexpr uint32_t dump_no_local_time = 0x4;
inline constexpr uint32_t dump_no_summary = 0x8;
inline constexpr uint32_t dump_link_mask = 0x30;
inline constexpr uint32_t dump_link_ethernet = 0x10;  // else raw IP
inline constexpr uint32_t dump_no_framing = 0x40;     // no link header line; lengths without it
inline constexpr uint32_t dump_no_prefix_line = 0x80;
inline constexpr uint32_t dump_no_hex = 0x100;
inline constexpr uint32_t dump_no_udp_data = 0x200;
inline constexpr uint32_t dump_empty_line = 0x400;
inline constexpr uint32_t dump_time_us = 0x800;       // the time value counts microseconds; clear: ns
inline constexpr uint32_t dump_no_ascii = 0x1000;
inline constexpr uint32_t dump_k12 = 0x2000;
inline constexpr uint32_t dump_ignore_time = 0x4000;

// The work area of a dump: too large for a kernel stack, so it is allocated
// once per dump or kept by the caller.
struct dump_buffer {
    static constexpr uint32_t capacity = 65866;
    uint8_t packet[capacity];
    // Checksum offload information: bits 0-1 IP, 2-3 transport: 0 flagged
    // bad by the adapter, 1 flagged good, 2 not verified, 3 left to the
    // adapter; bit 4 asks the parser to take lengths from the data.
    uint32_t checksum_state = 2 | 2 << 2;
    uint32_t captured = 0;
    mem_block_rd reader;
    packet_info info;
};

// Null when memory is short.
std::unique_ptr<dump_buffer> dump_buffer_new();

// The dump of the buffer's packet into out (replaced). Without a prefix,
// "rx: " or "tx: "; time is a count of ns (us with dump_time_us), or null.
void packet_dump(dump_buffer& b, std::string& out, uint32_t flags, const char* prefix, const uint64_t* time);
// The dump of a packet read from the start of its block (at most 65,866
// bytes) as an Ethernet frame; the reader's position is kept.
void packet_dump_text(std::string& out, mem_block_rd_base& packet, uint32_t flags, const uint64_t* time,
                      const char* prefix);

// " <mss 1460,nop,wscale 8,sack>" for the options of a TCP header of which
// header_bytes are at hand.
void tcp_options_to_string(std::string& out, const uint8_t* tcp_header, uint32_t header_bytes);
// Lines of 16 bytes in hex, a blank after every fourth; a non-zero end mark
// follows the last byte; with_chars adds the printable characters from
// column 37 after the colon.
void hex_dump_lines(std::string& out, const char* line_prefix, const uint8_t* bytes, size_t count, char end_mark,
                    bool with_chars);
// The message text of an ICMP or ICMPv6 header; length is the bytes of the
// message at hand.
void icmp_message_name(std::string& out, const uint8_t* icmp, uint32_t length);
void icmpv6_message_name(std::string& out, const uint8_t* icmp, uint32_t length);
// The Internet checksum over the header length (IHL x 4 bytes, all at hand) is zero.
bool ipv4_header_checksum_ok(const uint8_t* ipv4_header);

}  // namespace cl
