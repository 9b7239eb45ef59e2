// port_commands.h: the commands that act on a port's chain itself: the
// statistics displays, the optional layers' switches, closing a LAN port,
// the per-port variables and the timing self-test.
#pragma once

#include <string>

namespace cl {
class tracer;
}
class port_chain;

// false when it answered; true when the word is not its own (and after
// "help", whose block it writes first).
bool port_commands(port_chain& chain, const char16_t* text, cl::tracer* out);
// Disconnects every port of the table whose chain this is.
void port_close(port_chain& chain);
// The report of the timing self-test, 13 lines.
std::string instr_speed_command();
