// event_kernel.cpp: the driver's event over a kernel notification event.
#include "common/sync/event.h"

#if KORVALUNE_KERNEL
namespace cl {

// Passes each operation to the kernel event embedded in the object; set and reset always report
// true, and wait returns the raw status.
bool event::set()
{
    nt::set_event(&ev);
    return true;
}

bool event::reset()
{
    nt::reset_event(&ev);
    return true;
}

bool event::wait_ms(uint32_t ms)
{
    if (ms == infinite_ms)
        return nt::wait_for_single_object(&ev, nullptr) == nt::status::success;
    // The wait takes the time-out by address; null means no limit.
    int64_t timeout = nt::relative_ms(ms);
    return nt::wait_for_single_object(&ev, &timeout) == nt::status::success;
}

uint32_t event::wait()
{
    return uint32_t(nt::wait_for_single_object(&ev, nullptr));
}

}  // namespace cl
#endif
