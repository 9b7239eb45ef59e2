// process.h: Win32 processes over host processes: CreateProcessW of a
// program on the machine root (its command line reaches the child whole),
// process handles that waits end on, 32-bit exit codes, TerminateProcess,
// OpenProcess of any process by id, and the process's own command line.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/thread.h"   // still_active

namespace win {

struct security_attributes;   // accepted and not applied

inline constexpr uint32_t create_no_window = 0x08000000;
inline constexpr uint32_t process_terminate = 0x0001;
inline constexpr uint32_t process_vm_read = 0x0010;
inline constexpr uint32_t process_query_information = 0x0400;
inline constexpr uint32_t process_query_limited_information = 0x1000;
inline constexpr uint32_t startf_useshowwindow = 0x1;
inline constexpr uint32_t startf_usestdhandles = 0x100;

// The fields of STARTUPINFOW that are applied. With startf_usestdhandles
// and handles inherited, inheritable pipe ends become the child's standard
// input, output and error; any other handle there gives the child an empty
// input or a discarding output.
struct startupinfo_w {
    uint32_t cb = sizeof(startupinfo_w);
    uint32_t flags = 0;
    uint16_t show_window = 0;
    handle std_input = nullptr;
    handle std_output = nullptr;
    handle std_error = nullptr;
};

struct process_information {
    handle process = nullptr;
    handle thread = nullptr;
    uint32_t process_id = 0;
    uint32_t thread_id = 0;
};

// The program is the application name, or else the command line's first
// word: a Windows path on the machine root (a bare name from the system
// folder) whose file is the host program that runs; it keeps the caller's
// standard input, output and error unless the start-up record gives
// others. The child gets the
// caller's environment and the command line as its get_command_line_w; the
// current directory, when given, is a folder of the machine root. Failure:
// error_file_not_found for a program that is not there, error_directory
// for a folder that is not, error_invalid_parameter without a program.
bool create_process_w(const char16_t* application_name, const char16_t* command_line,
                      const security_attributes* process_sa, const security_attributes* thread_sa,
                      bool inherit_handles, uint32_t creation_flags, const void* environment,
                      const char16_t* current_directory, const startupinfo_w* startup, process_information* info);

// still_active while it runs; then the code it ended with: the 32-bit code
// that exit_process handed over, the code of terminate_process, or the
// host's exit status. A process opened by id that ended reports 0.
bool get_exit_code_process(handle process, uint32_t* code);
// Ends the process at once; its exit code becomes the given one. False
// with error_access_denied when it has ended already.
bool terminate_process(handle process, uint32_t exit_code);
// Ends the calling process at once with the code, as TerminateProcess of
// the process itself does: no static destructors and no exit handlers run
// (threads that may still use static objects cannot meet them destroyed).
[[noreturn]] void terminate_current_process(uint32_t code);
// A handle on a running process of the machine; null with
// error_invalid_parameter when there is none with that id.
handle open_process(uint32_t access, bool inherit, uint32_t process_id);
// GetProcessId; 0 with error_invalid_handle for another kind of handle.
// (GetCurrentProcessId and GetCurrentProcess are in sysinfo and crash.)
uint32_t get_process_id(handle process);

// The command line this process was started with: as create_process_w gave
// it, else the host's words joined as a user would have typed them.
const char16_t* get_command_line_w();
// The command line of the process behind the handle, as the system keeps
// it in the process's memory: what create_process_w gave it, else its host
// words joined. False (error_partial_copy) when it cannot be read, as for a
// process that has ended.
inline constexpr uint32_t error_partial_copy = 299;
bool query_process_command_line(handle process, std::u16string& line);
// Ends the process with a 32-bit code that a parent's
// get_exit_code_process reads (the host keeps only 8 bits); exit handlers
// run as for a return from main.
[[noreturn]] void exit_process(uint32_t code);

}  // namespace win
