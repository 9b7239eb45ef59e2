// routing_paths.h: the paths to one ping destination, one per interface
// that is up and routes there, each completed with the interface's data,
// own addresses, router hardware addresses and IPv6 prefixes.
#pragma once

#include <vector>

#include "common/address/address.h"
#include "dll/service/route_info.h"

namespace velkond {

void best_routes_per_interface(route_table& records, const cl::dual_ip_adr& destination);
// first: the destination is the first of the list (its paths go to the
// gateway discovery).
void get_best_route(route_table& records, const cl::dual_ip_adr& destination, bool first);
// The interface's IPv4 addresses: the own address is the first whose subnet
// holds the hint, else the first one; every address joins the list.
void own_ipv4_addresses(uint32_t if_index, cl::ip_adr hint, route_info_record& record);
void resolve_router_mac_v4(route_info_record& record);
void resolve_router_mac_v6(route_info_record& record);
void collect_ipv6_prefixes(route_info_record& record, std::vector<std::pair<cl::ipv6_adr, uint32_t>>& prefixes);

}  // namespace velkond
