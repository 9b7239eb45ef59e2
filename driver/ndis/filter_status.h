// filter_status.h: the work a status indication hands to each port on the
// adapter (link speeds, medium connected, medium disconnected) and the WAN
// link refresh that runs after a line-up.
#pragma once

#include <cstdint>

#include "platform/ndis/filter_module.h"

namespace cl {
class old_connection;
}
class ndis_connection;
class shared_stat_info;

void status_link_speeds(cl::old_connection* port, shared_stat_info* stat, const ndis::link_state& ls);
void status_media_connected(cl::old_connection* port, shared_stat_info* stat);
void status_media_disconnected(cl::old_connection* port, shared_stat_info* stat);
void adapter_state_refresh(ndis_connection* adapter, uint64_t link_handle, shared_stat_info* stat);
