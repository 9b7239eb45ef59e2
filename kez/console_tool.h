// console_tool.h: kez as the console front end of the driver's text
// commands: opens the control device, sends the rest of its command line as
// one command and prints the reply.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32/sync/handle_table.h"

namespace kez {

// The leading option words of the console tool (case-sensitive, whole words).
struct console_flags {
    bool hex = false;        // replies as a hex dump
    bool time = false;       // the duration of each device call
    bool ever = false;       // repeat without end
    bool bin_cons = false;   // the driver's connection table
    bool bin_nop = false;    // the binary hello request
};

// Skips the program name of a process command line, then the option words
// that lead the rest, setting their flags; returns where the command text
// starts (at its end when the line holds no more).
const char16_t* scan_console_options(const char16_t* command_line, console_flags& flags);

// Opens "\\.\" + device_name and runs the command of the process command
// line (or the preset text, when given); returns the exit code.
int console_tool(std::u16string_view device_name, uint32_t control_code, const char16_t* preset);

// Sends one text command and writes the reply (as text or as a hex dump of
// its bytes) to the trace list; on failure writes the error's text to the
// error list and returns false.
bool send_and_print(win::handle device, uint32_t control_code, std::u16string_view command, bool hex,
                    uint32_t reply_limit, bool time);

}  // namespace kez
