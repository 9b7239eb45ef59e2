// wait.cpp: waits on several objects in either build.
#include "common/timer/wait.h"

#include <algorithm>
#include <atomic>

#include "common/format/format.h"
#include "common/sync/build.h"
#include "common/time/tick.h"
#include "common/trace/tracer.h"

#if KORVALUNE_KERNEL
#include "platform/nt/dispatcher.h"
#else
#include "platform/win32/sync/wait.h"
#endif

namespace cl {
namespace {
// Waits on a list of objects through the kernel call in the driver or the Win32 call in the
// programs, and reduces either result to an index or -1. All callers share this flag, and its
// atomic exchange lets just one thread trace the limit.
std::atomic<bool> limit_traced{false};
}

int wait_for_handles(const std::vector<void*>& handles, uint32_t ms, bool wait_all)
{
    if (handles.size() > max_wait_objects) {
        if (!limit_traced.exchange(true))
            trace_error(format("waiting for %? objects; max allowed is %?!\n", handles.size(), max_wait_objects));
        // Without this pause a caller that retries on -1 would spin.
        sleep_ms(std::min<uint32_t>(ms, 100));
        return -1;
    }
    if (handles.empty())
        return -1;
#if KORVALUNE_KERNEL
    // Negative means relative, in 100 ns units: 50 ms gives -500000.
    int64_t timeout = -int64_t(ms) * 10'000;
    nt::status st = nt::wait_for_multiple_objects(uint32_t(handles.size()), handles.data(),
                                                  wait_all ? nt::wait_type::all : nt::wait_type::any,
                                                  ms == 0xFFFFFFFF ? nullptr : &timeout);
    int32_t v = nt::value(st);
    // A time-out is the positive status 0x102 (258), so the upper bound is needed too.
    return v >= 0 && v < int32_t(handles.size()) ? v : -1;
#else
    uint32_t r = win::wait_for_multiple_objects(uint32_t(handles.size()), handles.data(), wait_all, ms);
    // WAIT_TIMEOUT (258) and WAIT_FAILED (0xFFFFFFFF) both lie beyond the list size.
    return r < handles.size() ? int(r) : -1;
#endif
}

}  // namespace cl
