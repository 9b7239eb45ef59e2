// net_scanners.h: scanners of networks and endpoints in filter conditions and
// command arguments: IPv4 and IPv6 networks, lists of them, address and port;
// and the IPv6 prefix masks they use.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/address/address.h"

namespace cl {

// A network as the filters keep it: an IPv4 network is held IPv4-mapped, its
// mask 0 in bytes 0 to 9, 0xFF in bytes 10 and 11 and the IPv4 mask in 12 to 15.
struct dual_ip_net {
    dual_ip_adr address;              // network order, already ANDed with the mask
    std::array<uint8_t, 16> mask{};
    friend bool operator==(const dual_ip_net&, const dual_ip_net&) = default;
};

// Every scanner here restores the cursor on failure and writes its outputs
// only on success.

// a.b.c.d, optionally /mask as a dotted mask or a prefix length 0 to 32. The
// address and mask are 32-bit values in network order (byte 0 first in
// memory); the address comes back ANDed with the mask. Without '/' the mask
// is all ones, or the call fails when a mask is required.
bool parse_ipv4_net(const char16_t*& cursor, uint32_t& address, uint32_t& mask, bool mask_required);
// IPv6 (optionally in '[' ']'), optionally /prefix length 0 to 128.
bool parse_ipv6_net(const char16_t*& cursor, ipv6_adr& address, ipv6_adr& mask, bool mask_required);
// Networks separated by ',': IPv4 tried first, then IPv6; the list frame of
// the other list scanners (see scanners.h).
bool parse_ip_net_list(const char16_t*& cursor, std::vector<dual_ip_net>& out, bool mask_required);
// IPv4 or IPv6 (optionally bracketed), then ':' and a port 0 to 65535.
bool parse_ip_port(const char16_t*& cursor, dual_ip_adr& address, uint16_t& port);

// n leading one bits in network order over 16 bytes; n above 128 counts as 128.
uint8_t* ipv6_mask_from_prefix(uint8_t* out, uint32_t n);
// Whether the first n bits of two 16-byte addresses agree; n outside 1 to 128 counts as 64.
bool ipv6_prefix_equal(const uint8_t* a, const uint8_t* b, uint32_t n);

}  // namespace cl
