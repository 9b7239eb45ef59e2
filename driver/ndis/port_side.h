// port_side.h: what the NDIS side calls of the ports: the port table (the
// ports of an adapter, cutting an adapter out of the chains, the WAN port of
// a link; built in driver/port/port_table.cpp) and the packet entry (built
// in driver/port/packet_entry.cpp).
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

// The per-list entry: one packet per NET_BUFFER that a port takes. A sent
// list that made no packet goes down alone (send flags masked with 3); a
// received one stays in the chain to be indicated (returns true; false: it
// became packets and leaves the chain).
bool nbl_to_chain_send(ndis_connection* adapter, ndis::net_buffer_list* nbl, uint32_t base_count, bool copy,
                       uint32_t send_flags);
bool nbl_to_chain_receive(ndis_connection* adapter, ndis::net_buffer_list* nbl, uint32_t base_count, bool copy,
                          uint32_t receive_flags);
