// port_table_neighbours.h: thin stand-ins for what the NDIS side calls of
// the port table, the chains and the packet entry before those exist: no
// port is on any adapter, so the per-port work of a status finds none, no
// chain needs cutting loose, a WAN line-up finds no port, and every buffer
// list passes on untouched as traffic that no port takes. The part that
// builds the real operation removes its stand-in here.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ndis/nbl.h"

namespace cl {
class old_connection;
}
class ndis_connection;
class shared_stat_info;

// Runs work for each port whose chain ends in the adapter (none yet).
void clients_for_connection(ndis_connection* adapter,
                            const std::function<void(cl::old_connection* port, shared_stat_info* stat)>& work);
// Cuts every chain's link to the adapter (no chain has one yet).
void chain_unlink_connection(ndis_connection* adapter, bool is_wan);
// The WAN port of a remote address, made on first use (none yet: null).
cl::old_connection* wan_client_for_mac(ndis_connection* adapter, const uint8_t* mac, shared_stat_info** stat);
// The mobile-broadband status decoder (nothing to decode into yet).
void handle_mb_status(ndis_connection* adapter, uint32_t code, const void* buffer, uint32_t size);

// The per-list entry: makes packets for the port chains. With no port, no
// packet is made: a sent list goes down alone (send flags masked with 3); a
// received one stays in the chain to be indicated (returns true).
bool nbl_to_chain_send(ndis_connection* adapter, ndis::net_buffer_list* nbl, uint32_t base_count, bool copy,
                       uint32_t send_flags);
bool nbl_to_chain_receive(ndis_connection* adapter, ndis::net_buffer_list* nbl, uint32_t base_count, bool copy,
                          uint32_t receive_flags);
