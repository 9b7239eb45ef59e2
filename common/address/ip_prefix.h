// ip_prefix.h: IPv6 (or IPv4-mapped) prefixes, a small set of prefixes in
// which none contains another, and the test for virtual network adapters.
#pragma once

#include <cstdint>
#include <vector>

#include "common/address/address.h"

namespace cl {

struct ip_prefix {
    dual_ip_adr adr;       // the bits beyond the length are 0
    uint32_t length = 0;   // 0 to 128
    friend bool operator==(const ip_prefix&, const ip_prefix&) = default;
};

// Sorted by ascending prefix length; no element contains another.
using ip_prefix_set = std::vector<ip_prefix>;

// The address with only its first `length` bits (network order) kept; 128
// or more keeps all.
dual_ip_adr ip_mask(const dual_ip_adr& a, uint32_t length);

void ip_prefix_make(ip_prefix& out, const dual_ip_adr& a, uint32_t length);
// True when q lies inside p; a single address is a prefix of length 128.
bool ip_prefix_contains(const ip_prefix& p, const ip_prefix& q);
// Adds x unless an element contains it, dropping the elements x contains.
void ip_prefix_set_insert(ip_prefix_set& set, const ip_prefix& x);
void ip_prefix_set_add(ip_prefix_set& set, const dual_ip_adr& a, uint32_t length);

// The link-local prefix fe80::/10.
inline constexpr ip_prefix ip_prefix_link_local{{{0xfe, 0x80}}, 10};

// False for a virtual adapter: a MAC address of the vendor prefixes 00:50:56
// or 0a:00:27, or a description (may be null) that holds "virtual" in any case.
bool is_physical_adapter(const eth_adr& mac, const char* description);

}  // namespace cl
