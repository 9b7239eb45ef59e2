// service_parts_standin.cpp: the absent helpers of the service core. Each
// answers as a machine without it: no thread, no job, no state.
#include "dll/service/service_parts_standin.h"

namespace velkond {

void arm_connection_table_job() {}
void cancel_connection_table_jobs() {}
void stop_upnp_discovery() {}
void update_routing_info(const route_info_record&) {}
std::u16string upnp_usage_figures() { return {}; }
std::string tcpview_json() { return "[]"; }

}  // namespace velkond
