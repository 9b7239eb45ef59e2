// checksum.cpp: Internet checksums, pseudo headers, transport checksums and
// their incremental updates.
#include "common/packet/checksum.h"

#include <bit>
#include <cstring>

namespace cl {

static_assert(std::endian::native == std::endian::little, "sums take 16-bit words in little-endian memory order");

uint32_t inet_checksum_add(uint32_t sum, const void* data, size_t length, bool odd_start)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t acc = sum;
    if (odd_start && length != 0) {
        acc += uint32_t(*p++) << 8;   // the second byte of a word begun before
        --length;
    }
    // 32-bit pieces: 2^16 is 1 modulo 0xFFFF, so their sum is the sum of
    // their two words; four accumulators keep the additions independent.
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    while (length >= 32) {
        uint64_t w[4];
        std::memcpy(w, p, 32);
        a0 += (w[0] & 0xFFFFFFFF) + (w[0] >> 32);
        a1 += (w[1] & 0xFFFFFFFF) + (w[1] >> 32);
        a2 += (w[2] & 0xFFFFFFFF) + (w[2] >> 32);
        a3 += (w[3] & 0xFFFFFFFF) + (w[3] >> 32);
        p += 32;
        length -= 32;
    }
    acc += a0 + a1 + a2 + a3;
    while (length >= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        acc += w;
        p += 2;
        length -= 2;
    }
    if (length) acc += *p;   // a last byte is the first byte of its word
    while (acc >> 32) acc = (acc & 0xFFFFFFFF) + (acc >> 32);
    return uint32_t(acc);
}

uint16_t inet_checksum_chain(uint32_t sum, mem_block_rd_base& rd, uint32_t length)
{
    uint32_t taken = 0;
    while (length != 0) {
        mem_span s = rd.next_span(length);
        if (s.length == 0) break;
        sum = inet_checksum_add(sum, s.data, s.length, taken & 1);
        taken += s.length;
        length -= s.length;
    }
    return uint16_t(~inet_checksum_fold(sum));
}

uint32_t ip_pseudo_header_sum(const packet_info& info)
{
    const uint8_t* h = info.ip_header;
    if (!h) return 0;
    uint32_t sum;
    bool length_field_zero;
    if (info.is_ipv4()) {
        if (info.protocol == ip_proto_icmp) return 0;
        sum = inet_checksum_add(0, h + 12, 8);
        length_field_zero = get_be16(h + 2) == 0;
    } else if (info.is_ipv6()) {
        if (info.routing_pending) return 0;
        sum = inet_checksum_add(0, h + 8, 32);
        length_field_zero = get_be16(h + 4) == 0;
    } else {
        return 0;
    }
    const uint16_t length = length_field_zero ? 0 : info.transport_length;
    const uint8_t tail[4] = {0, info.protocol, uint8_t(length >> 8), uint8_t(length)};
    return inet_checksum_add(sum, tail, 4);
}

uint16_t pseudo_header_sum16(const packet_info& info)
{
    return inet_checksum_fold(ip_pseudo_header_sum(info));
}

uint32_t checksum_offset_of_protocol(uint8_t protocol)
{
    switch (protocol) {
    case ip_proto_icmp:
    case ip_proto_icmpv6: return 2;
    case ip_proto_tcp: return 16;
    case ip_proto_udp: return 6;
    default: return 0;
    }
}

uint16_t set_transport_checksum(mem_block_rd_base& rd, const packet_info& info)
{
    const uint32_t offset = checksum_offset_of_protocol(info.protocol);
    if (info.routing_pending || offset == 0 || !info.transport_header || info.is_fragment()) return 0;
    uint8_t* field = info.transport_header + offset;
    uint16_t old;
    std::memcpy(&old, field, 2);
    // Subtracting the old content counts the field as zero without clearing it.
    const uint32_t start = ip_pseudo_header_sum(info) + uint16_t(~old);
    uint16_t sum = inet_checksum_chain(start, rd, info.transport_length);
    if (sum == 0 && info.protocol == ip_proto_udp) sum = 0xFFFF;   // RFC 768: 0 means none sent
    std::memcpy(field, &sum, 2);
    return get_be16(field);
}

void set_transport_checksum(mem_block_rd_base& rd, bool ipv6)
{
    packet_info info;
    if (!info.parse(rd, ipv6 ? ether_type_ipv6 : ether_type_ipv4)) return;
    info.tag = uint16_t(rd.position());
    rd.set_pos(info.transport_offset);
    set_transport_checksum(rd, info);
}

uint16_t transport_checksum_check(mem_block_rd_base& rd, const packet_info& info)
{
    const uint32_t offset = checksum_offset_of_protocol(info.protocol);
    if (info.routing_pending || offset == 0 || !info.transport_header) return 0;
    if (info.is_ipv4() && info.protocol == ip_proto_udp && get_be16(info.transport_header + 6) == 0) return 0;
    return inet_checksum_chain(ip_pseudo_header_sum(info), rd, info.transport_length);
}

namespace {

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), all in network order.
void patch(uint8_t* checksum, uint16_t old_word, uint16_t new_word)
{
    uint32_t sum = uint32_t(uint16_t(~old_word)) + new_word + uint16_t(~get_be16(checksum));
    put_be16(checksum, uint16_t(~inet_checksum_fold(sum)));
}

// Only the changed byte's share of its word takes part: the other byte's
// share is the same before and after.
void patch_byte(uint8_t* p, uint8_t value, uint8_t* checksum, bool starts_word)
{
    const uint8_t old = *p;
    *p = value;
    if (starts_word)
        patch(checksum, uint16_t(old << 8), uint16_t(value << 8));
    else
        patch(checksum, old, value);
}

}  // namespace

void csum_replace_byte_at(uint8_t* p, uint8_t value, uint8_t* checksum, bool starts_word)
{
    patch_byte(p, value, checksum, starts_word);
}

void csum_replace_byte(uint8_t* p, uint8_t value, uint8_t* checksum)
{
    patch_byte(p, value, checksum, ((p - checksum) & 1) == 0);
}

void csum_replace_u16_at(uint8_t* p, uint16_t value, uint8_t* checksum, bool aligned)
{
    if (aligned) {
        const uint16_t old = get_be16(p);
        put_be16(p, value);
        patch(checksum, old, value);
        return;
    }
    // The field straddles two words: its first byte ends one, its second
    // starts the next; the second patch starts from the first one's result.
    patch_byte(p, uint8_t(value >> 8), checksum, false);
    patch_byte(p + 1, uint8_t(value), checksum, true);
}

void csum_replace_u16(uint8_t* p, uint16_t value, uint8_t* checksum)
{
    csum_replace_u16_at(p, value, checksum, ((p - checksum) & 1) == 0);
}

}  // namespace cl
