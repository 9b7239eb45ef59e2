// web_driver_link.cpp: the service core's driver link as the web status server
// uses it: the one control-device handle of the library, its text commands,
// the local connection table and the source address of a route.
#include "dll/web/driver_link.h"

#include "common/net/best_route.h"
#include "dll/service/connection_table.h"
#include "dll/service/driver_link.h"

win::handle get_driver_handle()
{
    return velkond::the_driver().get();
}

std::u16string driver_command(std::u16string_view command)
{
    return velkond::driver_command(command);
}

void tcpview_json(std::string& out)
{
    out = velkond::tcpview_json();
}

uint32_t route_next_hop(uint32_t destination)
{
    cl::route_query query;
    query.destination = destination;
    return query.source_address_ipv4();
}
