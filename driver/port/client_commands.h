// client_commands.h: the commands that need no port, asked first by the
// global handler: the port and statistics listings, the packet counters,
// the driver's identity, the adapter information and the queried DNS names.
#pragma once

#include <string>

namespace cl {
class tracer;
}

// True when the word is not one of these commands (and after "help", whose
// block it adds); false when it answered. An empty line is answered with
// nothing.
bool client_commands(const char16_t* cursor, cl::tracer* out);

// The "pcnt" report of the driver-wide packet counters.
std::string packet_counters_text(bool counting_on);
// The banner line the driver writes at start.
std::string driver_banner_line();
