// route_info.h: one path of the route table as the driver takes it (the
// routes request's wire format, 1468 bytes, little-endian), and the
// previous table kept from one routing run to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/address/address.h"

namespace velkond {

#pragma pack(push, 1)
struct route_info_record {
    uint32_t if_type = 0;
    uint32_t if_speed = 0;            // bit/s
    uint32_t if_index = 0;
    cl::ip_adr router_ip;
    cl::ip_adr own_ip;
    cl::ip_adr net_ip;                // own address AND mask; the own address on a WAN path
    cl::ip_adr subnet_mask;           // 255.255.255.255 on a WAN path
    cl::ip_adr ping_dest;
    uint32_t prefix_len = 0;
    cl::ipv6_adr router_ip_v6;
    cl::ipv6_adr own_ip_v6;
    cl::ipv6_adr ping_dest_v6;
    cl::ip_adr addresses[16];         // the list ends at the first zero slot; 15 used
    cl::ip_adr masks[16];
    cl::ip_adr networks[16];
    cl::ipv6_adr prefixes[32];
    uint32_t prefix_lengths[32] = {};
    uint8_t guid[16] = {};
    cl::eth_adr router_mac;
    cl::eth_adr router_mac_v6;
    cl::eth_adr own_mac;
    uint8_t is_ipv6 = 0;
    uint8_t is_wan = 0;
    uint8_t accepted = 0;
    uint8_t subnet_overridden = 0;
    uint8_t is_mobile = 0;
    uint8_t is_virtual = 0;
    char16_t name[256] = {};          // NUL-terminated, at most 255 characters
};
#pragma pack(pop)
static_assert(sizeof(route_info_record) == 1468);
static_assert(offsetof(route_info_record, ping_dest) == 28 && offsetof(route_info_record, router_ip_v6) == 36 &&
              offsetof(route_info_record, ping_dest_v6) == 68 && offsetof(route_info_record, addresses) == 84 &&
              offsetof(route_info_record, prefixes) == 276 && offsetof(route_info_record, prefix_lengths) == 788 &&
              offsetof(route_info_record, guid) == 916 && offsetof(route_info_record, router_mac) == 932 &&
              offsetof(route_info_record, own_mac) == 944 && offsetof(route_info_record, is_ipv6) == 950 &&
              offsetof(route_info_record, is_virtual) == 955 && offsetof(route_info_record, name) == 956);

using route_table = std::vector<route_info_record>;

// The fields that tell two paths apart (not the flags 951 to 955).
bool route_records_equal(const route_info_record& a, const route_info_record& b);
bool route_tables_equal(const route_table& previous, const route_table& next);

// The routes request (0x80002008) with the records; false without a
// request when the driver is not open, traced when the driver refuses.
bool send_route_info(const route_info_record* records, uint32_t bytes);

}  // namespace velkond
