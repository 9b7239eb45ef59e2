// service_parts_standin.h: the helpers of the service core that later work
// brings (UPnP discovery), answering as absent: nothing
// runs, nothing is armed.
#pragma once

#include <string>

namespace velkond {

void stop_upnp_discovery();
// Hands a best route to the gateway discovery: absent, nothing is searched.
struct route_info_record;
void update_routing_info(const route_info_record& record);
// The router's figures for the usage report ("&upnp_..." items, then
// "&upnp_igdn=" and the router's name): absent, no router is known.
std::u16string upnp_usage_figures();

}  // namespace velkond
