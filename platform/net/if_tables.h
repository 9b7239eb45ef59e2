// if_tables.h: the IP Helper's interface, neighbour and route tables and its
// change notifications, over the host's tables (rtnetlink) of the network
// namespace the process runs in. Tables are returned as vectors of rows;
// the rows keep the platform's fields that the programs read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/ip_helper.h"

namespace iphlp {

namespace netlink {
struct link_entry;
}

// IF_OPER_STATUS of the MIB_IF_ROW2 and NET_IF_MEDIA_CONNECT_STATE.
inline constexpr uint32_t if_oper_status_up = 1, if_oper_status_down = 2;
inline constexpr uint32_t media_connect_state_connected = 1, media_connect_state_disconnected = 2;
// The operational states of the older MIB_IFROW.
inline constexpr uint32_t if_oper_status_non_operational = 0, if_oper_status_disconnected = 2,
                          if_oper_status_operational = 5;
// Bits of interface_and_oper_status_flags.
inline constexpr uint8_t if_flag_hardware_interface = 0x1, if_flag_filter_interface = 0x2;
// IANA interface types beyond those of ip_helper.h.
inline constexpr uint32_t if_type_ppp = 23, if_type_software_loopback = 24, if_type_tunnel = 131;

// The IANA type of a host link: Ethernet (IEEE 802.11 when the host marks
// it wireless), loopback, PPP, tunnel, or other.
uint32_t interface_type(const netlink::link_entry& l);

struct mib_if_row2 {
    uint32_t interface_index = 0;
    uint8_t interface_guid[16] = {};
    std::u16string alias;          // the host's interface name
    std::u16string description;    // the adapter's description where the machine describes it, else the name
    uint32_t physical_address_length = 0;
    uint8_t physical_address[32] = {};
    uint32_t mtu = 0;
    uint32_t type = 0;
    uint32_t tunnel_type = 0;
    uint32_t media_type = 0;
    uint32_t physical_medium_type = 0;
    uint32_t access_type = 0;
    uint8_t interface_and_oper_status_flags = 0;
    uint32_t oper_status = 0;
    uint32_t media_connect_state = 0;
    uint32_t connection_type = 1;   // dedicated
    uint64_t transmit_link_speed = 0, receive_link_speed = 0;   // bit/s
};

// The older MIB_IFROW: a narrow description, a 32-bit speed and its own
// operational states.
struct mib_ifrow {
    uint32_t index = 0;
    uint32_t type = 0;
    uint32_t mtu = 0;
    uint32_t speed = 0;
    uint32_t phys_addr_len = 0;
    uint8_t phys_addr[8] = {};
    uint32_t oper_status = 0;
    std::string description;
};

// GetIfTable2 / GetIfEntry2 (the row's interface_index chosen); the loopback
// interface is one here as on the platform.
uint32_t get_if_table2(std::vector<mib_if_row2>& out);
uint32_t get_if_entry2(mib_if_row2& row);
uint32_t get_if_table(std::vector<mib_ifrow>& out);
uint32_t get_if_entry(mib_ifrow& row);

// GetIpNetTable: the IPv4 neighbours (address in network order).
struct mib_ipnetrow {
    uint32_t index = 0;
    uint32_t phys_addr_len = 0;
    uint8_t phys_addr[8] = {};
    uint32_t addr = 0;
    uint32_t type = 0;   // 3 dynamic, 4 static, 2 invalid
};
uint32_t get_ip_net_table(std::vector<mib_ipnetrow>& out);

// GetIpNetTable2 for a family.
struct mib_ipnet_row2 {
    sockaddr_inet address{};
    uint32_t interface_index = 0;
    uint32_t physical_address_length = 0;
    uint8_t physical_address[32] = {};
};
uint32_t get_ip_net_table2(uint32_t family, std::vector<mib_ipnet_row2>& out);

// GetIpForwardTable2 for a family.
uint32_t get_ip_forward_table2(uint32_t family, std::vector<mib_ipforward_row2>& out);

// SendARP: the hardware address of an IPv4 neighbour, resolved when the
// host does not know it yet (up to about 3 s). error_bad_net_name when it
// does not answer.
inline constexpr uint32_t error_bad_net_name = 67;
uint32_t send_arp(uint32_t destination, uint32_t source, uint8_t* mac, uint32_t* length);

// Change notifications: the callback runs on a thread of the notification
// whenever the host reports a change of the kind (routes, unicast
// addresses, interfaces) for the family (af_unspec: both).
using notification_handle = void*;
using change_callback = void (*)(void* context, void* row, uint32_t notification_type);
uint32_t notify_route_change2(uint16_t family, change_callback callback, void* context, bool initial,
                              notification_handle* handle);
uint32_t notify_unicast_ip_address_change(uint16_t family, change_callback callback, void* context, bool initial,
                                          notification_handle* handle);
uint32_t notify_ip_interface_change(uint16_t family, change_callback callback, void* context, bool initial,
                                    notification_handle* handle);
// Returns once no callback of the handle runs or will run.
uint32_t cancel_mib_change_notify2(notification_handle handle);

}  // namespace iphlp
