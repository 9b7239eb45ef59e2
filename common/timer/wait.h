// wait.h: a wait on a list of waitable objects (kernel objects in the driver,
// Win32 handles in the programs) that respects the system's limit of 64.
#pragma once

#include <cstdint>
#include <vector>

namespace cl {

inline constexpr uint32_t max_wait_objects = 64;

// Index of the object that ended the wait (0 when all were awaited), or -1 on
// time-out, failure, an empty list or more than 64 objects. ms 0xFFFFFFFF
// waits without limit. More than 64: the error tracer gets one line the first
// time in the process, and the caller sleeps min(ms, 100) instead.
int wait_for_handles(const std::vector<void*>& handles, uint32_t ms, bool wait_all);
// The driver's name for the same wait.
inline int wait_objects(const std::vector<void*>& objects, uint32_t ms, bool wait_all)
{
    return wait_for_handles(objects, ms, wait_all);
}

}  // namespace cl
