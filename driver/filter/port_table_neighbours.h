// port_table_neighbours.h: what the NDIS side calls of the port table (the
// ports of an adapter, cutting an adapter out of the chains, the WAN port of
// a link; built in port_table.cpp) and the stand-in of the mobile-broadband
// status decoder, which has nothing to decode into yet.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ndis/nbl.h"

namespace cl {
class old_connection;
}
class ndis_connection;
class shared_stat_info;

// Runs work for each port whose chain passes through the adapter.
void clients_for_connection(ndis_connection* adapter,
                            const std::function<void(cl::old_connection* port, shared_stat_info* stat)>& work);
// Cuts every chain's link to the adapter; with is_wan, drops its WAN
// multiplexer entry as well.
void chain_unlink_connection(ndis_connection* adapter, bool is_wan);
// The WAN port of a link MAC, made on first use; never null.
cl::old_connection* wan_client_for_mac(ndis_connection* adapter, const uint8_t* mac, shared_stat_info** stat);
// The mobile-broadband status decoder (nothing to decode into yet).
void handle_mb_status(ndis_connection* adapter, uint32_t code, const void* buffer, uint32_t size);
