// port_medium.cpp: the medium label of a port as the listings name it,
// from the port's statistics record.
#include "driver/port/port_status.h"

#include "driver/control/shared_stat_info.h"

// The first rule that matches wins: a raw-IP adapter marked Wi-Fi is WWAN.
std::string port_medium_label(const stat_info& record)
{
    if (record.is_raw_ip)
        return "WWAN";
    if (record.is_wan_adapter)
        return "WAN";
    if (record.is_wifi)
        return "WIFI";
    return "LAN";
}
