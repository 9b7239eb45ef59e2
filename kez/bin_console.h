// bin_console.h: the console tool's use of the driver's binary commands: the
// hello request and the connection table.
#pragma once

#include "platform/win32/sync/handle_table.h"

namespace kez {

// Sends the hello request; with hex, prints the reply as a hex dump. 1 when
// the call failed, else 0.
int bin_nop(win::handle device, bool hex, bool time);

// Prints the driver's connection table (with ever: every second, without
// end); with hex the raw reply first. 1 when the last call failed, else 0.
int print_bin_cons(win::handle device, bool ever, bool hex, bool time);

}  // namespace kez
