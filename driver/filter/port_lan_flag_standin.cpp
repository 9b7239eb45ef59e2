// port_lan_flag_standin.cpp: the LAN flag from the interface type, without
// the bridged-flag recomputation of a chain (that comes with the adapter
// information code, which replaces this file).
#include "driver/filter/port_lan_flag.h"

#include "driver/filter/shared_stat_info.h"

void port_update_lan_flag(stat_info& record, port_chain*)
{
    const uint32_t type = record.interface_type;
    record.is_routed = (type == 23 || type == 108 || type == 243 || type == 244) ? 0 : 1;
}
