// ip_prefix.cpp: prefix masks, containment and the prefix set.
#include "common/address/ip_prefix.h"

#include <algorithm>

#include "common/strutil/compare.h"

namespace cl {

// Masks addresses to a prefix length and keeps a list of prefixes free of overlap. Containment
// masks the longer prefix to the shorter length and compares it with the stored address, so it
// relies on ip_prefix_make having cleared the bits beyond the length.
dual_ip_adr ip_mask(const dual_ip_adr& a, uint32_t length)
{
    dual_ip_adr r = a;
    for (uint32_t i = 0; i < 16; ++i) {
        uint32_t first_bit = i * 8;
        if (length >= first_bit + 8)
            continue;
        uint32_t keep = length > first_bit ? length - first_bit : 0;
        // For length 10, byte 1 has keep 2: 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps two
        // bits.
        r.b[i] &= uint8_t(0xFF00 >> keep);
    }
    return r;
}

void ip_prefix_make(ip_prefix& out, const dual_ip_adr& a, uint32_t length)
{
    out.adr = ip_mask(a, length);
    out.length = length;
}

bool ip_prefix_contains(const ip_prefix& p, const ip_prefix& q)
{
    return q.length >= p.length && ip_mask(q.adr, p.length) == p.adr;
}

void ip_prefix_set_insert(ip_prefix_set& set, const ip_prefix& x)
{
    // A prefix contains itself, so a duplicate also returns here.
    for (const ip_prefix& e : set)
        if (ip_prefix_contains(e, x))
            return;
    ip_prefix_set kept;
    kept.reserve(set.size() + 1);
    for (const ip_prefix& e : set)
        if (!ip_prefix_contains(x, e))
            kept.push_back(e);
    kept.push_back(x);
    // Prefixes of equal length keep their insertion order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const ip_prefix& a, const ip_prefix& b) { return a.length < b.length; });
    set.swap(kept);
}

void ip_prefix_set_add(ip_prefix_set& set, const dual_ip_adr& a, uint32_t length)
{
    ip_prefix x;
    ip_prefix_make(x, a, length);
    ip_prefix_set_insert(set, x);
}

bool is_physical_adapter(const eth_adr& mac, const char* description)
{
    const auto& b = mac.b;
    if ((b[0] == 0x00 && b[1] == 0x50 && b[2] == 0x56) || (b[0] == 0x0A && b[1] == 0x00 && b[2] == 0x27))
        return false;
    return !(description && stristr(description, "virtual"));
}

}  // namespace cl
