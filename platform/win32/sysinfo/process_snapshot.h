// process_snapshot.h: the tool-help snapshot of the running processes: every
// process id with its executable file name, walked with first and next.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

inline constexpr uint32_t th32cs_snapprocess = 0x2;

// PROCESSENTRY32W in its 64-bit layout; the caller sets size to 568.
struct process_entry32w {
    uint32_t size;
    uint32_t usage;
    uint32_t process_id;
    uint64_t default_heap_id;
    uint32_t module_id;
    uint32_t threads;
    uint32_t parent_process_id;
    int32_t pri_class_base;
    uint32_t flags;
    char16_t exe_file[260];   // the executable's file name, NUL-terminated
};
static_assert(sizeof(process_entry32w) == 568);

// The processes now: their ids and names (the executable's file name where
// the host shows it, else the process's short name); with th32cs_snapmodule
// alone, the modules of the process (toolhelp_modules.h). invalid_handle_value
// with the last error set when the snapshot cannot be taken; close_handle ends it.
handle create_toolhelp32_snapshot(uint32_t flags, uint32_t process_id);
// The first or next process into the entry (its size field kept as the
// caller set it); false with error_no_more_files (18) past the last.
bool process32_first_w(handle snapshot, process_entry32w* entry);
bool process32_next_w(handle snapshot, process_entry32w* entry);

}  // namespace win
