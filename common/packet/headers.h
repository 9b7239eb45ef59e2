// headers.h: the parse of a packet's IP header, IPv6 extension headers and
// transport header into one record, with the small TCP header helpers.
#pragma once

#include <cstdint>

#include "common/packet/mem_block.h"

namespace cl {

inline constexpr uint16_t ether_type_ipv4 = 0x0800;
inline constexpr uint16_t ether_type_ipv6 = 0x86DD;

inline constexpr uint8_t ip_proto_icmp = 1;
inline constexpr uint8_t ip_proto_tcp = 6;
inline constexpr uint8_t ip_proto_udp = 17;
inline constexpr uint8_t ip_proto_icmpv6 = 58;
inline constexpr uint8_t ip_proto_no_next = 59;

// What the parser found. Pointers point into the reader's data; a header
// pointer guarantees its fixed part (IPv4 20, IPv6 40, TCP 20, UDP 8, ICMP 4
// bytes), and the option pointers ip_options and tcp_options the option bytes.
struct packet_info {
    // kind: what was found, with an error code in the low three bits.
    static constexpr uint8_t kind_ipv4 = 0x08, kind_ipv6 = 0x10, kind_tcp = 0x20,
                             kind_udp = 0x40, kind_icmp = 0x80, kind_error = 0x07;
    static constexpr uint8_t err_ipv4 = 2, err_ipv6 = 3, err_icmp = 4, err_tcp = 5, err_udp = 6;
    // flags, set by the caller: take the lengths from the data held, not from
    // the IP header (large sends whose length fields are 0).
    static constexpr uint8_t flag_length_from_data = 0x01;

    uint32_t frag_id = 0;
    uint16_t frag_offset = 0;       // bytes
    uint8_t more_fragments = 0;
    uint8_t routing_pending = 0;    // IPv6 routing header with segments left: no pseudo header
    uint8_t* ip_header = nullptr;
    uint8_t* transport_header = nullptr;
    uint8_t* ip_options = nullptr;
    uint8_t* tcp_options = nullptr;
    uint16_t ip_length = 0;
    uint16_t ether_type = 0;
    uint16_t transport_length = 0;
    uint16_t transport_offset = 0;
    uint16_t tag = 0;
    uint16_t payload_offset = 0;    // reader position where the parse stopped
    uint8_t protocol = 0;
    uint8_t kind = 0;
    uint8_t flags = 0;

    // Reads the headers through the reader, which stands at the IP header.
    bool parse(mem_block_rd_base& rd, uint16_t ether_type);

    bool is_ipv4() const { return kind & kind_ipv4; }
    bool is_ipv6() const { return kind & kind_ipv6; }
    uint8_t error() const { return kind & kind_error; }
    bool is_fragment() const { return frag_offset != 0 || more_fragments != 0; }
    // Bytes of the IPv4 options (0 without any).
    uint32_t ip_options_length() const;
    // Bytes of the TCP header with its options (0 without a TCP header).
    uint32_t tcp_header_length() const;
};
// The name the driver's Parts give the record.
using ip_header_info = packet_info;

// Runs the parser; on success the reader's position is kept as the record's
// payload offset.
bool parse_packet_headers(mem_block_rd_base& rd, uint16_t ether_type, packet_info& info);
// The parser under the name the driver's layers call it by.
inline bool packet_header_parser(mem_block_rd_base& rd, uint16_t ether_type, packet_info& info)
{
    return info.parse(rd, ether_type);
}

// Walks the IPv6 extension headers from the reader's position, starting with
// the IPv6 header's next-header field; returns the protocol that follows
// them, or 59 when a header is cut short. The record (optional) receives the
// fragment fields and the routing flag.
uint8_t ipv6_skip_ext_headers(const uint8_t* ipv6_header, mem_block_rd_base& rd, packet_info* info);

// A TCP option list is valid when its walk ends at the end-of-list option or
// at the end of the bytes, every length inside the list and at least 2.
bool tcp_options_valid(const uint8_t* options, uint32_t length);

// The window-scale shift (0..14) that a window of this size needs.
uint8_t wscale_for_window(uint32_t window);

// Big-endian reads and writes of packet fields.
inline uint16_t get_be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get_be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace cl
