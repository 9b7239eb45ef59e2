// shell_execute.h: ShellExecuteW and ShellExecuteExW for programs without a
// screen. Each call is appended to "shell_execute.log" in the machine root
// and answered as "shell_execute_answer" there says (a decimal error code,
// 0 or none for success; 1223 is the user's refusal). Only "runas" from a
// process of the superuser, which needs no elevation, starts the program.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

inline constexpr uint32_t see_mask_nocloseprocess = 0x00000040;
inline constexpr int32_t sw_hide = 0;
inline constexpr int32_t sw_shownormal = 1;
inline constexpr uint32_t error_cancelled = 1223;

// SHELLEXECUTEINFOW with the fields the programs set and read.
struct shellexecuteinfo_w {
    uint32_t size = sizeof(shellexecuteinfo_w);
    uint32_t mask = 0;
    void* window = nullptr;
    const char16_t* verb = nullptr;
    const char16_t* file = nullptr;
    const char16_t* parameters = nullptr;
    const char16_t* directory = nullptr;
    int32_t show = 0;
    void* instance_app = nullptr;   // > 32 on success, else the short error
    handle process = nullptr;       // with see_mask_nocloseprocess, when a process was started
};

// The record: a line "verb <verb> file <file> parameters <parameters>
// directory <directory> show <n> answer <code>", with " pid <id>" when a
// process was started. False with the answer as the last error.
bool shell_execute_ex_w(shellexecuteinfo_w* info);
// The same without a process handle: a value above 32 on success, else the
// short error (2 file not found, 31 no association for error 1155, 5
// access denied for others).
void* shell_execute_w(void* window, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                      const char16_t* directory, int32_t show);

}  // namespace win
