// process_helpers.h: starting programs (plainly, hidden, waiting, or
// elevated through the shell), environment expansion, the administrator
// test, privileges of a process token, and the running processes with
// their command lines, which can be asked to close or be ended by their
// program file's name.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/win32/sync/handle_table.h"

namespace demon {

// Looks the privilege up and sets it in the token; false (with a line on
// the error trace when a call failed) also when the token lacks it.
bool adjust_token_privilege(win::handle token, std::u16string_view name, bool enable);
// The same on the process's own token, opened for adjusting.
bool set_process_privilege(win::handle process, std::u16string_view name, bool enable);
// The name in the ANSI code page.
bool set_process_privilege(win::handle process, std::string_view name, bool enable);

// Starts the whole command line (in the directory unless it is empty);
// with wait, returns once the program has ended. False when it did not
// start, without a trace.
bool run_process(const std::u16string& command_line, const std::u16string& directory, bool wait, bool hidden);

// Starts the program (quoted unless it is already) with its parameters.
// With elevate, a process without administrator rights asks the shell's
// "runas" instead: no id is known then (pid 0xFFFFFFFF). The handle goes to
// *process when asked (else it is closed); *exit_code is the process's when
// waited for, else 0xFFFFFFFF. Failures are traced with their error.
bool start_process(const std::u16string& program, const std::u16string& parameters, const std::u16string& directory,
                   win::handle* process, bool elevate, bool wait, bool hidden, uint32_t* exit_code = nullptr,
                   uint32_t* pid = nullptr);

// The text with its environment variables expanded; unchanged when the
// expansion fails. An undefined variable stays as it is written.
std::u16string expand_env_string(std::u16string_view text);
// The calling process runs with the rights of the Administrators group.
bool is_user_admin();

// The process with that id's command line; empty when it cannot be read
// (no such process, or one that has ended).
std::u16string read_process_command_line(uint32_t pid);

struct process_entry {
    uint32_t pid = 0;
    uint32_t parent_pid = 0;
    std::u16string exe_name;       // file name only
    std::u16string command_line;   // empty when it cannot be read
};

// The running processes in the order of the system's snapshot.
class process_list : public std::deque<process_entry> {
public:
    // Refills the list; false when no snapshot could be taken.
    bool read();
};

// Every running process of the program file (name compared without regard
// to case) whose command line holds the text (every one for an empty text):
// WM_CLOSE posted to all its top-level windows, then up to 10000 ms of wait
// for its end. False when one still ran after its wait or the process list
// could not be read.
bool close_processes_with_arg(std::u16string_view program, std::u16string_view text);
// Ends every such process with exit code 0, each traced.
void terminate_processes_with_arg(std::u16string_view program, std::u16string_view text);

}  // namespace demon
