// bridged_flag.h: whether a port's traffic is taken to pass a bridge (a
// router that does not translate addresses) rather than a NAT router.
#pragma once

struct stat_info;

// A LAN port outside compatibility mode is bridged when it has a public
// IPv4 address and a router address and inhibit is off; every other port
// counts as bridged.
void update_bridged_flag(stat_info& record, bool inhibit);
