// route_command.h: "ndisframe route": a route record for a simulated adapter,
// sent to the driver's control device as the service sends one.
#pragma once

#include <string>
#include <vector>

namespace frame_tool {

// args: what follows "route" on the command line. Prints one line and
// returns 0 when the driver took the request; 1 when it could not be sent or
// was refused; 2 for a bad command line.
int route_command(const std::vector<std::string>& args);

// The usage lines of the command.
extern const char* const route_usage;

}  // namespace frame_tool
