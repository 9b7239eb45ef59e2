// wait.h: WaitForSingleObject, WaitForMultipleObjects and Sleep. Every wait
// measures its time on the kernel stand-in's clock, so a test's fake clock
// ends user-mode waits as it ends kernel ones.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

inline constexpr uint32_t infinite = 0xFFFFFFFF;
inline constexpr uint32_t wait_object_0 = 0;
inline constexpr uint32_t wait_abandoned_0 = 0x80;
inline constexpr uint32_t wait_timeout = 0x102;
inline constexpr uint32_t wait_failed = 0xFFFFFFFF;
inline constexpr uint32_t maximum_wait_objects = 64;

uint32_t wait_for_single_object(handle h, uint32_t ms);
// wait_object_0 + index of the handle that ended the wait (wait_object_0 when
// all were awaited), wait_timeout, or wait_failed with the last error set:
// error_invalid_parameter for no handles or more than maximum_wait_objects,
// error_invalid_handle for a handle that is not open or cannot be waited for.
uint32_t wait_for_multiple_objects(uint32_t count, const handle* handles, bool wait_all, uint32_t ms);
// Sleep(0) gives up the rest of the time slice; infinite never returns.
void sleep(uint32_t ms);

}  // namespace win
