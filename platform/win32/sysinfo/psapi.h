// psapi.h: the process status functions of PSAPI.DLL, which the programs
// bind late: the modules of a process (its program file first) and the
// Windows path of each.
#pragma once

#include <cstdint>

#include "platform/win32/module/module.h"
#include "platform/win32/sync/handle_table.h"

namespace win {

// EnumProcessModules: the process's module handles into modules (bytes
// capacity), the program first; *needed gets the bytes all of them take.
// False with error_invalid_handle for no process handle, error_partial_copy
// when the process has ended.
bool enum_process_modules(handle process, hmodule* modules, uint32_t bytes, uint32_t* needed);
// GetModuleFileNameExW: the module's path ("C:\..." inside the machine
// root), null module the program; cut to size - 1 units and NUL-terminated.
// Its length, 0 with the last error set on failure.
uint32_t get_module_file_name_ex_w(handle process, hmodule module, char16_t* name, uint32_t size);

using enum_process_modules_fn = bool(handle process, hmodule* modules, uint32_t bytes, uint32_t* needed);
using get_module_file_name_ex_w_fn = uint32_t(handle process, hmodule module, char16_t* name, uint32_t size);

}  // namespace win
