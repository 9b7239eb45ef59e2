// names.cpp: lookups in the name tables.
#include "common/names/names.h"

#include <cstdio>

#include "common/names/name_tables.h"

namespace cl {

// Turns numeric network codes into names, by a switch for Ethernet types and by linear searches of
// the shared tables for the rest. The first matching row wins, and pointer results refer to
// constant text that the caller must not free.
const char* ethertype_name(uint16_t type)
{
    switch (type) {
    case 0x0800: return "IP";
    case 0x0806: return "ARP";
    case 0x8035: return "RARP";
    case 0x86DD: return "IPv6";
    default: return nullptr;
    }
}

const char* ip_protocol_name(uint32_t protocol)
{
    for (const number_name& r : ip_protocol_names)
        if (r.number == protocol) return r.name;
    return nullptr;
}

std::string ndis_status_name(uint32_t status)
{
    char text[160];
    for (const number_name& r : ndis_status_names) {
        if (r.number == status) {
            std::snprintf(text, sizeof text, "%s (0x%08x)", r.name, status);
            return text;
        }
    }
    // Unknown codes still give eight hexadecimal digits, so 7 becomes 0x00000007.
    std::snprintf(text, sizeof text, "0x%08x", status);
    return text;
}

const char* mac_vendor_name(const uint8_t* prefix)
{
    // Matches the table's byte order: 00 50 56 becomes 0x005056.
    const uint32_t oui = uint32_t(prefix[0]) << 16 | uint32_t(prefix[1]) << 8 | prefix[2];
    for (const number_name& r : mac_vendor_names)
        if (r.number == oui) return r.name;
    return nullptr;
}

}  // namespace cl
