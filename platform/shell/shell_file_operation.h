// shell_file_operation.h: SHFileOperationW for deletions: whole files and
// folder trees of the machine root, without a recycle bin.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace shell {

inline constexpr uint32_t fo_delete = 3;
inline constexpr uint16_t fof_silent = 0x0004;
inline constexpr uint16_t fof_noconfirmation = 0x0010;
inline constexpr uint16_t fof_noconfirmmkdir = 0x0200;
inline constexpr uint16_t fof_noerrorui = 0x0400;

struct shfileopstruct_w {
    win::handle owner = nullptr;
    uint32_t func = 0;
    const char16_t* from = nullptr;   // paths, each ended by a NUL, the list by a second NUL
    const char16_t* to = nullptr;
    uint16_t flags = 0;
    bool any_operations_aborted = false;
    void* name_mappings = nullptr;
    const char16_t* progress_title = nullptr;
};

// 0 when every path was deleted; otherwise the Win32 error of the first
// path that could not be (error_file_not_found for a missing one). Only
// fo_delete is served (error_invalid_function for the others).
int sh_file_operation_w(shfileopstruct_w* op);

}  // namespace shell
