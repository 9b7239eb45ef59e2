// module.h: libraries loaded at run time: a Windows path names a shared
// object on the machine root, which is loaded and searched by export name.
#pragma once

#include <cstdint>
#include <string_view>

namespace win {

using hmodule = void*;

inline constexpr uint32_t error_mod_not_found = 126;
inline constexpr uint32_t error_proc_not_found = 127;
inline constexpr uint32_t error_bad_exe_format = 193;

// Loads the library at a drive-absolute Windows path ("C:\...\x.dll"),
// which names the shared object at the mapped host path, and counts one more
// reference on it. Only such paths are loaded: a bare name or a relative
// path is refused (the caller searches its own folders first). Null on
// failure, with the last error: error_mod_not_found (no such file),
// error_bad_exe_format (not a loadable library), error_invalid_parameter
// (not a drive-absolute path) or error_access_denied (path refused).
hmodule load_library_w(const char16_t* path);
// The address of an exported function; null with error_proc_not_found.
void* get_proc_address(hmodule module, const char* name);
// Drops one reference; the library is unloaded with the last one.
bool free_library(hmodule module);
// GetModuleHandleA: with no name, the running program's own module (its
// exports are searched by get_proc_address); named modules are not served
// (null with error_mod_not_found). No reference is counted.
hmodule get_module_handle_a(const char* name);

}  // namespace win
