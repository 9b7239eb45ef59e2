// port_table_neighbours.cpp: the NDIS side's stand-ins for the port table,
// the chains, the packet entry and the adapter layer's operations, as when
// no port exists.
#include "driver/filter/port_table_neighbours.h"

#include "driver/filter/ndis_connection.h"
#include "platform/ndis/filter_module.h"

void clients_for_connection(ndis_connection*, const std::function<void(cl::old_connection*, shared_stat_info*)>&) {}

void chain_unlink_connection(ndis_connection*, bool) {}

cl::old_connection* wan_client_for_mac(ndis_connection*, const uint8_t*, shared_stat_info** stat)
{
    if (stat)
        *stat = nullptr;
    return nullptr;
}

void handle_mb_status(ndis_connection*, uint32_t, const void*, uint32_t) {}

bool nbl_to_chain_send(ndis_connection* adapter, ndis::net_buffer_list* nbl, uint32_t, bool, uint32_t send_flags)
{
    nbl->next = nullptr;
    ndis::f_send_net_buffer_lists(adapter->filter_handle, nbl, 0, send_flags & 3);
    return true;
}

bool nbl_to_chain_receive(ndis_connection*, ndis::net_buffer_list*, uint32_t, bool, uint32_t) { return true; }

// The adapter layer's operations; no chain reaches them before the ports.
void ndis_connection::send(cl::transfer_block* pkt) { pkt->release(); }
void ndis_connection::receive(cl::transfer_block* pkt) { pkt->release(); }
void ndis_connection::connect(cl::message* msg)
{
    if (msg)
        msg->release();
}
void ndis_connection::disconnect(cl::message* msg)
{
    if (msg)
        msg->release();
}
