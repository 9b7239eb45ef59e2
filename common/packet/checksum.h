// checksum.h: the Internet checksum (RFC 1071) over buffers and packet
// readers, the pseudo-header sums of RFC 768, 793 and 8200, setting and
// checking transport checksums, and incremental updates (RFC 1624).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/packet/headers.h"
#include "common/packet/mem_block.h"

namespace cl {

// Partial one's-complement sum of the buffer added to sum. The data are
// 16-bit words in memory order; with odd_start the first byte completes a
// word begun by the previous buffer.
uint32_t inet_checksum_add(uint32_t sum, const void* data, size_t length, bool odd_start = false);
// Folds a partial sum to 16 bits (twice), without complementing it.
inline uint16_t inet_checksum_fold(uint32_t sum)
{
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}
// The checksum: the folded sum, complemented; stored in the same memory
// order it is right in network order.
inline uint16_t inet_checksum(uint32_t sum, const void* data, size_t length, bool odd_start = false)
{
    return uint16_t(~inet_checksum_fold(inet_checksum_add(sum, data, length, odd_start)));
}
// The checksum over the next length bytes of the reader, which it consumes.
uint16_t inet_checksum_chain(uint32_t sum, mem_block_rd_base& rd, uint32_t length);

// Partial sum of the pseudo header of a parsed packet: 0 for ICMP over IPv4
// and for IPv6 with a routing header that still has segments left.
uint32_t ip_pseudo_header_sum(const packet_info& info);
uint16_t pseudo_header_sum16(const packet_info& info);

// Offset of the checksum field in the transport header: ICMP and ICMPv6 2,
// TCP 16, UDP 6, any other protocol 0.
uint32_t checksum_offset_of_protocol(uint8_t protocol);

// Computes and stores the transport checksum; the reader stands at the
// transport header. Returns the stored checksum, or 0 when nothing was
// changed: no pseudo header, no transport header of ICMP, ICMPv6, TCP or UDP,
// or a fragment (its checksum covers data this packet does not hold).
uint16_t set_transport_checksum(mem_block_rd_base& rd, const packet_info& info);
// The same for a reader over a whole IPv4 or IPv6 packet, which is parsed
// first; a packet whose headers do not parse is left as it is.
void set_transport_checksum(mem_block_rd_base& rd, bool ipv6);
inline void set_icmp_checksum(mem_block_rd_base& rd, bool ipv6) { set_transport_checksum(rd, ipv6); }

// 0 when the transport checksum is right; the reader stands at the transport
// header. A UDP datagram over IPv4 without a checksum, a packet without a
// pseudo header and one without a transport header count as right.
uint16_t transport_checksum_check(mem_block_rd_base& rd, const packet_info& info);

// Incremental updates: the new byte or 16-bit value (host order) is written
// and the checksum field patched. A byte at an even distance from the
// checksum field starts its 16-bit word; at an odd one it ends it. Only the
// bytes that change are read, never their neighbours.
void csum_replace_byte(uint8_t* p, uint8_t value, uint8_t* checksum);
void csum_replace_byte_at(uint8_t* p, uint8_t value, uint8_t* checksum, bool starts_word);
void csum_replace_u16(uint8_t* p, uint16_t value, uint8_t* checksum);
void csum_replace_u16_at(uint8_t* p, uint16_t value, uint8_t* checksum, bool aligned);

}  // namespace cl
