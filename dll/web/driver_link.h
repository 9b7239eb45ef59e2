// driver_link.h: what the web status server uses of the service core's link
// to the driver: its control-device handle and its text-command call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/sync/handle_table.h"

// The service core's handle of the driver's control device; the invalid
// handle while the driver is not open.
win::handle get_driver_handle();
// One text command to the driver on that handle (reply limit 0x100000
// characters); the empty text when the driver cannot be reached.
std::u16string driver_command(std::u16string_view command);
// The operating system's TCP and UDP connection tables with their owning
// processes as a JSON list (the service core's).
void tcpview_json(std::string& out);
// The local IPv4 address (network order) of the interface whose best route
// serves the destination's next hop; 0 without a route (the service core's).
uint32_t route_next_hop(uint32_t destination);
