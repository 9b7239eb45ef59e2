// packet_builder.h: builds IPv4 and IPv6 test packets (optionally behind an
// Ethernet header) with TCP, UDP, ICMP or ICMPv6 headers and extension
// headers, with correct length fields and zero checksums.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace packet_test {

using bytes = std::vector<uint8_t>;

// Writes in network order, high byte first: 0x1234 becomes 0x12, 0x34. The buffer must already
// reach at + 2 bytes, as operator[] neither grows nor checks it.
inline void put16(bytes& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void put32(bytes& b, size_t at, uint32_t v)
{
    put16(b, at, uint16_t(v >> 16));
    put16(b, at + 2, uint16_t(v));
}
// The two vectors must be different objects: inserting a vector's own range into itself is
// undefined.
inline void append(bytes& b, const bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Transport headers, checksum fields zero.
inline bytes tcp_header(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags,
                        uint16_t window, const bytes& options = {})
{
    bytes h(20);
    put16(h, 0, sport);
    put16(h, 2, dport);
    put32(h, 4, seq);
    put32(h, 8, ack);
    // The high four bits hold the header length in 32-bit words: 12 option bytes give (20 + 12) /
    // 4 = 8, stored as 0x80. Options must therefore come padded to a multiple of 4, and 40 bytes
    // is the most the field can express.
    h[12] = uint8_t(((20 + options.size()) / 4) << 4);
    h[13] = flags;
    put16(h, 14, window);
    append(h, options);
    return h;
}
// The length is written as given, so the caller counts the 8 header bytes plus the payload.
inline bytes udp_header(uint16_t sport, uint16_t dport, uint16_t length)
{
    bytes h(8);
    put16(h, 0, sport);
    put16(h, 2, dport);
    put16(h, 4, length);
    return h;
}
inline bytes icmp_header(uint8_t type, uint8_t code, uint32_t rest = 0)
{
    bytes h(8);
    h[0] = type;
    h[1] = code;
    // For an echo message the upper half of rest is the identifier and the lower half the sequence
    // number: 0x00010002 is identifier 1, sequence 2.
    put32(h, 4, rest);
    return h;
}

// An IPv4 packet around a transport part (header and payload).
inline bytes ipv4(uint8_t protocol, const bytes& transport, std::initializer_list<uint8_t> src = {192, 168, 0, 1},
                  std::initializer_list<uint8_t> dst = {192, 168, 0, 199}, uint8_t ttl = 64, uint8_t tos = 0,
                  uint16_t frag = 0x4000, const bytes& options = {})
{
    bytes p(20);
    // Version 4 and the header length in words share this byte: 0x45 without options, 0x46 with 4
    // bytes of them.
    p[0] = uint8_t(0x40 | (20 + options.size()) / 4);
    p[1] = tos;
    put16(p, 2, uint16_t(20 + options.size() + transport.size()));
    put16(p, 4, 0x1234);
    put16(p, 6, frag);
    p[8] = ttl;
    p[9] = protocol;
    // Each address list must have exactly four bytes, since the copy runs for the length of the
    // list.
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    append(p, options);
    append(p, transport);
    return p;
}

// An IPv6 packet: extension headers (already chained) then the transport part.
inline bytes ipv6(uint8_t next, const bytes& ext_and_transport, uint8_t hop_limit = 64, uint8_t traffic_class = 0)
{
    bytes p(40);
    // The traffic class straddles two bytes: 0xB8 gives 0x6B here and 0x80 in the next. The flow
    // label stays zero.
    p[0] = uint8_t(0x60 | traffic_class >> 4);
    p[1] = uint8_t(traffic_class << 4);
    // Unlike the IPv4 total length, this leaves out the fixed 40-byte header but counts the
    // extension headers.
    put16(p, 4, uint16_t(ext_and_transport.size()));
    p[6] = next;
    p[7] = hop_limit;
    const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const uint8_t dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::copy(src, src + 16, p.begin() + 8);
    std::copy(dst, dst + 16, p.begin() + 24);
    append(p, ext_and_transport);
    return p;
}

// Extension headers of 8 bytes (hop-by-hop, destination options: padding).
inline bytes ext_options(uint8_t next) { return bytes{next, 0, 1, 4, 0, 0, 0, 0}; }
inline bytes ext_routing(uint8_t next, uint8_t segments_left)
{
    bytes h{next, 2, 0, segments_left};
    h.resize(24);   // length 2: 24 bytes
    return h;
}
inline bytes ext_fragment(uint8_t next, uint16_t offset_bytes, bool more, uint32_t id)
{
    bytes h(8);
    h[0] = next;
    // The offset field counts 8-byte units from bit 3 up, so a byte offset with its low three bits
    // cleared is already in place: 1480 with more set gives 0x5C9.
    put16(h, 2, uint16_t((offset_bytes & 0xFFF8) | (more ? 1 : 0)));
    put32(h, 4, id);
    return h;
}

inline bytes ethernet(uint16_t ether_type, const bytes& payload,
                      const bytes& dst = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e},
                      const bytes& src = {0x00, 0x50, 0x56, 0x01, 0x02, 0x03})
{
    bytes f(dst);
    append(f, src);
    f.push_back(uint8_t(ether_type >> 8));
    f.push_back(uint8_t(ether_type));
    append(f, payload);
    return f;
}

}  // namespace packet_test
