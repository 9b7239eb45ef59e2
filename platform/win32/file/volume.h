// volume.h: the file stand-in's volume handles and the pending rename
// operations that a delayed move records; used by file.cpp.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

// "\\.\X:" with nothing after it.
bool is_volume_name(const char16_t* path);
handle open_volume(const char16_t* path, uint32_t disposition);
// True when h is a volume handle (flushed then, with the last error set).
bool flush_volume(handle h);
bool record_pending_rename(const char16_t* existing, const char16_t* new_name, uint32_t flags);

}  // namespace win
