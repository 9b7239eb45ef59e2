// port_table_neighbours.cpp: the NDIS side's stand-ins for the port table,
// the chains, the packet entry and the adapter layer's operations, as when
// no port exists.
#include "driver/filter/port_table_neighbours.h"

#include "driver/filter/ndis_connection.h"
#include "platform/ndis/filter_module.h"

void handle_mb_status(ndis_connection*, uint32_t, const void*, uint32_t) {}

bool nbl_to_chain_send(ndis_connection* adapter, ndis::net_buffer_list* nbl, uint32_t, bool, uint32_t send_flags)
{
    nbl->next = nullptr;
    ndis::f_send_net_buffer_lists(adapter->filter_handle, nbl, 0, send_flags & 3);
    return true;
}

bool nbl_to_chain_receive(ndis_connection*, ndis::net_buffer_list*, uint32_t, bool, uint32_t) { return true; }
