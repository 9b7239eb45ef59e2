// service_parts_standin.cpp: the absent helpers of the service core. Each
// answers as a machine without it: no thread, no job, no state.
#include "dll/service/service_parts_standin.h"

namespace velkond {

void stop_upnp_discovery() {}
void update_routing_info(const route_info_record&) {}
std::u16string upnp_usage_figures() { return {}; }

}  // namespace velkond
