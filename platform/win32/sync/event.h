// event.h: Win32 events, unnamed or named, manual or automatic reset, over
// the kernel stand-in's dispatcher objects. A named event is the machine's:
// another process opens it by name and sets or resets it there (only the
// process that made it waits on it).
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

struct security_attributes;   // accepted and not applied

// A new event, or a new handle to the existing event of that name (the last
// error is then error_already_exists and the arguments besides the name are
// ignored). Names compare with case, as the platform's object names do.
handle create_event(const security_attributes* sa, bool manual_reset, bool initial_state,
                    const char16_t* name);
// A handle to the existing event of that name; null with
// error_file_not_found when there is none.
handle open_event(uint32_t access, bool inherit, const char16_t* name);
bool set_event(handle h);
bool reset_event(handle h);

inline constexpr uint32_t event_all_access = 0x1F0003;
inline constexpr uint32_t event_modify_state = 0x0002;
inline constexpr uint32_t synchronize = 0x00100000;

}  // namespace win
