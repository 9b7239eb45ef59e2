// global_commands.h: the commands that need no port: the list runner and
// dispatcher used while no port is open, the global handler that every
// port's dispatcher asks last, and the on/off switch of the port commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace cl {
class tracer;
}
class global_settings;

// Failed assertions that user mode is told of: "fail_assert" adds one,
// "set_assert" replaces it; each port's statistics publisher copies it into
// the port's shared record. Changed only atomically.
extern std::atomic<uint32_t> assert_count;

// Runs each ";" separated command of the text (up to its first NUL) through
// global_command_dispatch, all answers appended to reply.
void global_run_command_list(std::u16string_view text, std::u16string& reply);
// One command without a port: traced (unless quiet), "@" removed, answered
// by the global handler, with the standard answers for empty and unknown
// commands; line feeds at the start of the reply are removed.
void global_command_dispatch(std::u16string_view command, std::u16string& reply);
// The global handler: false when it answered the command at the cursor,
// true when the word is not its own (and after "help", whose block it adds).
bool global_commands(global_settings& settings, const char16_t* cursor, cl::tracer* reply);

// Reads "on"/"1" or "off"/"0" at the cursor and answers for the feature of
// that name: 1 switch it on, 0 switch it off, -1 leave it as it is.
int on_off_switch(const char16_t*& cursor, bool current, std::u16string_view name, cl::tracer* reply);
