// ip_helper.h: the IP Helper calls that the programs make: adapters and
// their addresses, the IPv4 address table, best interface and best routes, over
// the host's routing tables (rtnetlink).
#pragma once

#include <cstdint>

#include "platform/net/winsock.h"

namespace iphlp {

inline constexpr uint32_t no_error = 0;
inline constexpr uint32_t error_not_enough_memory = 8;
inline constexpr uint32_t error_not_supported = 50;
inline constexpr uint32_t error_invalid_parameter = 87;
inline constexpr uint32_t error_buffer_overflow = 111;
inline constexpr uint32_t error_insufficient_buffer = 122;
inline constexpr uint32_t error_no_data = 232;
inline constexpr uint32_t error_not_found = 1168;
inline constexpr uint32_t error_network_unreachable = 1231;
inline constexpr uint32_t error_can_not_complete = 1003;

// Route types of an IPv4 forward row.
inline constexpr uint32_t route_type_direct = 3;
inline constexpr uint32_t route_type_indirect = 4;

// Addresses in network order.
struct mib_ipforwardrow {
    uint32_t forward_dest = 0;
    uint32_t forward_mask = 0;
    uint32_t forward_policy = 0;
    uint32_t forward_next_hop = 0;
    uint32_t forward_if_index = 0;
    uint32_t forward_type = 0;
    uint32_t forward_proto = 0;
    uint32_t forward_age = 0;
    uint32_t forward_next_hop_as = 0;
    uint32_t forward_metric1 = 0;
    uint32_t forward_metric2 = 0;
    uint32_t forward_metric3 = 0;
    uint32_t forward_metric4 = 0;
    uint32_t forward_metric5 = 0;
};

struct mib_ipaddrrow {
    uint32_t addr = 0;
    uint32_t index = 0;
    uint32_t mask = 0;
    uint32_t bcast_addr = 0;
    uint32_t reasm_size = 0;
    uint16_t unused1 = 0;
    uint16_t type = 0;
};

struct mib_ipaddrtable {
    uint32_t num_entries = 0;
    mib_ipaddrrow table[1];
};

// An IPv4 or IPv6 socket address, told apart by the family.
union sockaddr_inet {
    winsock::sockaddr_in ipv4;
    winsock::sockaddr_in6 ipv6;
    uint16_t family;
};

struct ip_address_prefix {
    sockaddr_inet prefix;
    uint8_t prefix_length;
};

struct mib_ipforward_row2 {
    uint64_t interface_luid = 0;
    uint32_t interface_index = 0;
    ip_address_prefix destination_prefix{};
    sockaddr_inet next_hop{};
    uint32_t metric = 0;
    uint32_t protocol = 0;
};

struct socket_address {
    winsock::sockaddr* sockaddr = nullptr;
    int length = 0;
};

struct ip_adapter_unicast_address {
    uint32_t length = 0;
    uint32_t flags = 0;
    ip_adapter_unicast_address* next = nullptr;
    socket_address address;
    uint8_t on_link_prefix_length = 0;
};

struct ip_adapter_addresses {
    uint32_t length = 0;
    uint32_t if_index = 0;      // the IPv4 interface index
    ip_adapter_addresses* next = nullptr;
    char* adapter_name = nullptr;
    ip_adapter_unicast_address* first_unicast_address = nullptr;
    uint32_t ipv6_if_index = 0;
    uint32_t if_type = 0;       // IANA interface type (if_tables.h: interface_type)
};

// Flags of get_adapters_addresses (the listing here holds unicast addresses
// only, so these change nothing).
inline constexpr uint32_t gaa_flag_skip_anycast = 0x2;
inline constexpr uint32_t gaa_flag_skip_multicast = 0x4;
inline constexpr uint32_t gaa_flag_skip_dns_server = 0x8;
inline constexpr uint32_t gaa_flag_skip_friendly_name = 0x20;

// GetAdaptersInfo's record of one adapter, chained through next in the
// caller's buffer. The IP address, gateway, DHCP and WINS lists of the
// platform's record are not kept: the programs ask only for these fields.
inline constexpr uint32_t max_adapter_name_length = 256;
inline constexpr uint32_t max_adapter_description_length = 128;
inline constexpr uint32_t max_adapter_address_length = 8;
inline constexpr uint32_t if_type_other = 1;
inline constexpr uint32_t if_type_ethernet_csmacd = 6;
inline constexpr uint32_t if_type_iso88025_tokenring = 9;
inline constexpr uint32_t if_type_ieee80211 = 71;

struct ip_adapter_info {
    ip_adapter_info* next = nullptr;
    uint32_t combo_index = 0;
    char adapter_name[max_adapter_name_length + 4] = {};
    char description[max_adapter_description_length + 4] = {};
    uint32_t address_length = 0;
    uint8_t address[max_adapter_address_length] = {};
    uint32_t index = 0;
    uint32_t type = 0;
    uint32_t dhcp_enabled = 0;
};

// The host's network adapters (the loopback interface is not one) in the
// kernel's order: the name as adapter name and description, the hardware
// address, Ethernet-like links as Ethernet or, when the host marks them
// wireless, IEEE 802.11. Too small a buffer (or none) gives
// error_buffer_overflow and the size needed; no adapter gives error_no_data.
uint32_t get_adapters_info(ip_adapter_info* buffer, uint32_t* size);

// family af_inet, af_inet6 or af_unspec of Winsock. Too small a buffer (or
// none) gives error_buffer_overflow and the size needed.
uint32_t get_adapters_addresses(uint32_t family, uint32_t flags, void* reserved, ip_adapter_addresses* buffer,
                                uint32_t* size);
// Too small a table (or none) gives error_insufficient_buffer and the size.
uint32_t get_ip_addr_table(mib_ipaddrtable* table, uint32_t* size, bool order);
// The route the host would use towards the destination. The source only
// breaks ties on the platform; the host's route look-up decides here.
uint32_t get_best_route(uint32_t destination, uint32_t source, mib_ipforwardrow* row);
uint32_t get_best_interface_ex(const winsock::sockaddr* destination, uint32_t* index);
uint32_t get_best_route2(const uint64_t* interface_luid, uint32_t interface_index, const sockaddr_inet* source,
                         const sockaddr_inet* destination, uint32_t options, mib_ipforward_row2* route,
                         sockaddr_inet* best_source);

}  // namespace iphlp
