// bridged_flag.cpp: the bridged flag of a port's statistics record.
#include "driver/measure/bridged_flag.h"

#include "driver/control/shared_stat_info.h"

namespace {

// RFC 1918 address space: behind NAT.
bool private_address(const cl::ip_adr& a)
{
    return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xF0) == 16) || (a.b[0] == 192 && a.b[1] == 168);
}

}  // namespace

void update_bridged_flag(stat_info& r, bool inhibit)
{
    if (r.compatibility || !r.is_routed) {
        r.is_bridged = 1;
        return;
    }
    const bool natted = r.ip_addr == cl::ip_adr{} || r.router_ip == cl::ip_adr{} || private_address(r.ip_addr);
    r.is_bridged = natted || inhibit ? 0 : 1;
}
