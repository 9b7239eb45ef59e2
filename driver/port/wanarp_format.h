// wanarp_format.h: the WAN-ARP notification, the ICMP echo request with hop
// limit 1 by which the service tells the driver which interface index and
// connection name belong to a WAN link: its marker words, checksum mask and
// layout, shared by the sender and the driver. Needs nothing of either.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/digest/crc32.h"

namespace wanarp {

// The two words after the echo header (little-endian) that mark the echo
// request as a notification, and the mask XORed into its checksum; the
// service's sender builds its notifications from the same definitions.
inline constexpr uint32_t marker_1 = 0x0E83C981u;
inline constexpr uint32_t marker_2 = 0xACEC61B7u;
inline constexpr uint32_t checksum_mask = 0x3C5AA5C3u;

// Sequence numbers (big-endian at offset 6): a plain notification, and one
// that asks for traffic shaping on the link.
inline constexpr uint16_t sequence_plain = 0x8000;
inline constexpr uint16_t sequence_shape = 0x8001;

// Offsets in the ICMP message; the name runs from name_offset to the
// checksum in the last four bytes.
inline constexpr uint32_t ifindex_offset = 16;
inline constexpr uint32_t name_offset = 20;
inline constexpr uint32_t trailer_bytes = 4;
inline constexpr uint32_t min_length = 22;

// The checksum of a message of length bytes (at least 20): CRC-32 of the
// bytes from the interface index up to the checksum, masked.
inline uint32_t checksum(const uint8_t* message, uint32_t length)
{
    uint32_t crc = cl::crc32_start;
    cl::crc32_update(crc, message + ifindex_offset, length - trailer_bytes - ifindex_offset);
    return ~crc ^ checksum_mask;
}

// A whole notification (ICMP header included, ICMP checksum left 0): the
// name field holds name_units UTF-16 units, the name NUL-padded or cut.
inline std::vector<uint8_t> build(uint32_t ifindex, std::u16string_view name, uint32_t name_units, bool v6,
                                  uint16_t sequence = sequence_plain, uint16_t identifier = 0)
{
    std::vector<uint8_t> m(name_offset + 2 * size_t(name_units) + trailer_bytes, 0);
    m[0] = v6 ? 128 : 8;
    m[4] = uint8_t(identifier >> 8);
    m[5] = uint8_t(identifier);
    m[6] = uint8_t(sequence >> 8);
    m[7] = uint8_t(sequence);
    for (int i = 0; i < 4; ++i) {
        m[8 + i] = uint8_t(marker_1 >> (8 * i));
        m[12 + i] = uint8_t(marker_2 >> (8 * i));
        m[ifindex_offset + i] = uint8_t(ifindex >> (8 * i));
    }
    for (size_t i = 0; i < name.size() && i < name_units; ++i) {
        m[name_offset + 2 * i] = uint8_t(name[i]);
        m[name_offset + 2 * i + 1] = uint8_t(name[i] >> 8);
    }
    const uint32_t sum = checksum(m.data(), uint32_t(m.size()));
    for (int i = 0; i < 4; ++i)
        m[m.size() - 4 + size_t(i)] = uint8_t(sum >> (24 - 8 * i));
    return m;
}

}  // namespace wanarp
