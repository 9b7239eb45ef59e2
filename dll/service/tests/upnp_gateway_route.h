// upnp_gateway_route.h: the gateway that the UPnP tests play on 127.0.0.1,
// another host at 127.0.0.2, and the IPv4 route to the gateway as the
// routing job would have set it.
#pragma once

#include <mutex>

#include "common/address/address.h"
#include "dll/service/service_globals.h"
#include "dll/service/upnp_gateway.h"

namespace upnp_test_route {

inline const cl::dual_ip_adr gateway = cl::dual_ip_adr::from(cl::ip_adr{{127, 0, 0, 1}});
inline const cl::dual_ip_adr other_host = cl::dual_ip_adr::from(cl::ip_adr{{127, 0, 0, 2}});

inline velkond::upnp_route gateway_route()
{
    velkond::upnp_route r;
    r.local = gateway;
    r.router = gateway;
    r.if_index = 7;
    r.router_mac = cl::eth_adr{{2, 0, 0, 0, 0, 1}};
    return r;
}

// Sets the route without starting the discovery thread.
inline void set_gateway_route()
{
    velkond::global_routing_info_t& info = velkond::routing_info();
    std::lock_guard<std::mutex> g(info.lock);
    info.v4_local = info.v4_router = gateway.ipv4();
    info.if_index = 7;
    info.v4_router_mac = cl::eth_adr{{2, 0, 0, 0, 0, 1}};
    info.hop_addresses.clear();
    info.router_text.clear();
    info.router_usn.clear();
}

}  // namespace upnp_test_route
