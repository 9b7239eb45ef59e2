// port_lan_flag.h: the LAN flag of a port's statistics record, taken from the
// interface type that user mode reports for the port.
#pragma once

struct stat_info;
class port_chain;

// is_routed 0 for PPP (23), PPP multilink (108) and mobile broadband (243,
// 244) interfaces, 1 for every other type (802.11 included); with a chain,
// the record's bridged flag is recomputed as well.
void port_update_lan_flag(stat_info& record, port_chain* chain);
