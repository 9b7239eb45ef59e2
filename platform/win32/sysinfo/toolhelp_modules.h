// toolhelp_modules.h: the tool-help snapshot of one process's modules: the
// files mapped into it, each with its file name, platform path and range.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

inline constexpr uint32_t th32cs_snapmodule = 0x8;

// MODULEENTRY32W in its 64-bit layout; the caller sets size to 1080.
struct module_entry32w {
    uint32_t size;
    uint32_t module_id;
    uint32_t process_id;
    uint32_t glblcnt_usage;
    uint32_t proccnt_usage;
    uint8_t* mod_base_addr;
    uint32_t mod_base_size;
    void* module;
    char16_t module_name[256];   // the file name, NUL-terminated
    char16_t exe_path[260];      // the platform path, NUL-terminated
};
static_assert(sizeof(module_entry32w) == 1080);

// The snapshot of the modules of process_id (0: this process), made by
// create_toolhelp32_snapshot with th32cs_snapmodule: every file mapped into
// the process, in address order, once. invalid_handle_value with the last
// error set when the process is gone or its map may not be read.
handle create_module_snapshot(uint32_t process_id);
// The first or next module into the entry (its size field kept as the
// caller set it); false with error_no_more_files (18) past the last.
bool module32_first_w(handle snapshot, module_entry32w* entry);
bool module32_next_w(handle snapshot, module_entry32w* entry);

}  // namespace win
