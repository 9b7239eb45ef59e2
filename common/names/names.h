// names.h: names of Ethernet types, IP protocols, NDIS status codes and the
// vendor prefixes of hardware addresses, for trace lines, listings and
// packet dumps. Names are constant text; callers print unknown numbers.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

// "IP", "ARP", "RARP", "IPv6"; null for other types (host order).
const char* ethertype_name(uint16_t type);
// The IANA keyword of sixteen common protocol numbers; null for others.
const char* ip_protocol_name(uint32_t protocol);
// "NAME (0x%08x)", or "0x%08x" for a code the table does not hold.
std::string ndis_status_name(uint32_t status);
// The vendor of the first three bytes of a hardware address, or null.
const char* mac_vendor_name(const uint8_t* prefix);

}  // namespace cl
