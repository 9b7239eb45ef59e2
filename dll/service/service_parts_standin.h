// service_parts_standin.h: the helpers of the service core that later work
// brings (DNS refresher, usage report, ping executive, UPnP discovery,
// connection table), answering as absent: nothing runs, nothing is armed.
#pragma once

namespace velkond {

void dns_start();
void dns_stop();
// Arms the usage-report job on the usage event: absent, nothing is armed.
void arm_usage_report_job();
void arm_connection_table_job();
void cancel_connection_table_jobs();
void start_ping_executive();
void stop_ping_executive();
void stop_upnp_discovery();
// Hands a best route to the gateway discovery: absent, nothing is searched.
struct route_info_record;
void update_routing_info(const route_info_record& record);

}  // namespace velkond
