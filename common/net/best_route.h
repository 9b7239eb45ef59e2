// best_route.h: the own address that the system would use as the source
// towards a destination, for programs that send their own probes; IPv6 by
// the best route, IPv4 with fallbacks through the address table.
#pragma once

#include <cstdint>

#include "common/address/address.h"
#include "platform/net/ip_helper.h"

namespace cl {

// All zero when the source cannot be found.
ipv6_adr best_source_address(const ipv6_adr& destination);

struct route_query {
    uint32_t destination = 0;   // IPv4, network order
    uint8_t trace = 0;          // trace lines to the trace list when set

    // The own address towards the destination (network order), 0 when none.
    uint32_t source_address_ipv4();
    // 0 with the route, else the last IP Helper error.
    uint32_t get_best_route_ipv4(iphlp::mib_ipforwardrow& row);
    // The interface's address in the router's subnet, else its first
    // address; 0 when the interface has none.
    uint32_t find_address_for_router(uint32_t interface_index, uint32_t router);
};

}  // namespace cl
