// port_lan_flag.cpp: the LAN flag of a port's statistics record from the
// interface type user mode reported, and the bridged flag that follows it.
#include "driver/port/port_lan_flag.h"

#include "driver/measure/bridged_flag.h"
#include "driver/port/port_chain.h"
#include "driver/control/shared_stat_info.h"

void port_update_lan_flag(stat_info& record, port_chain* chain)
{
    // IANA interface types: 23 PPP, 108 PPP multilink bundle, 243 and 244
    // mobile broadband. IEEE 802.11 (71) is a LAN like Ethernet.
    const uint32_t type = record.interface_type;
    record.is_routed = (type == 23 || type == 108 || type == 243 || type == 244) ? 0 : 1;
    if (chain)
        update_bridged_flag(record, chain->inhibit_bridged());
}
