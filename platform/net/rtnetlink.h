// rtnetlink.h: the host's interface and address lists and route look-ups
// over a routing netlink socket, for the IP Helper stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iphlp::netlink {

struct address_entry {
    int family = 0;           // AF_INET or AF_INET6
    uint32_t index = 0;       // interface index
    uint8_t prefix_length = 0;
    uint8_t address[16] = {};
};

// Every address of the family (AF_UNSPEC: both) in the kernel's order;
// false with errno's value in error.
bool dump_addresses(int family, std::vector<address_entry>& out, int& error);

struct route_answer {
    uint32_t out_index = 0;
    uint8_t type = 0;               // RTN_*
    uint8_t destination_length = 0;
    uint8_t destination[16] = {};
    bool has_gateway = false;
    uint8_t gateway[16] = {};
    bool has_source = false;
    uint8_t source[16] = {};        // the preferred source address
    uint32_t metric = 0;
    uint8_t protocol = 0;
};

struct link_entry {
    uint32_t index = 0;            // interface index
    uint16_t hardware_type = 0;    // ARPHRD_*
    std::string name;
    uint32_t address_length = 0;   // bytes of the hardware address kept (at most 32)
    uint8_t address[32] = {};
    uint32_t flags = 0;            // IFF_*
    uint8_t oper_state = 0;        // IF_OPER_* (RFC 2863)
    uint32_t mtu = 0;
};

struct neighbour_entry {
    int family = 0;
    uint32_t index = 0;
    uint16_t state = 0;            // NUD_*
    uint8_t address[16] = {};
    uint32_t link_address_length = 0;
    uint8_t link_address[32] = {};
};

// Every neighbour of the family in the kernel's order; false with errno's
// value in error.
bool dump_neighbours(int family, std::vector<neighbour_entry>& out, int& error);

struct route_entry {
    int family = 0;
    uint32_t out_index = 0;
    uint8_t destination_length = 0;
    uint8_t destination[16] = {};
    bool has_gateway = false;
    uint8_t gateway[16] = {};
    uint32_t metric = 0;
    uint8_t protocol = 0;
    uint8_t type = 0;
};

// The main table's routes of the family; false with errno's value in error.
bool dump_routes(int family, std::vector<route_entry>& out, int& error);

// A socket that receives the kernel's link, address and route changes; -1
// when it cannot be made. The caller reads and closes it.
int open_change_socket();

// Every network interface in the kernel's order; false with errno's value in
// error.
bool dump_links(std::vector<link_entry>& out, int& error);

// The kernel's route to the destination (4 or 16 bytes by family); with
// fib_match the matching table entry (its prefix and next hop) instead of
// the resolved route. out_index, when not 0, binds the look-up to that
// interface. False with errno's value in error.
bool get_route(int family, const uint8_t* destination, uint32_t out_index, bool fib_match, route_answer& out,
               int& error);

}  // namespace iphlp::netlink
