// event_user.cpp: the programs' event over a Win32 manual-reset event.
#include "common/sync/event.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/sync/wait.h"

namespace cl {

// Passes each operation to the Win32 event in h, which the object owns and closes when destroyed.
event::~event()
{
    if (h)
        win::close_handle(h);
}

bool event::create(const char16_t* name, const win::security_attributes* sa)
{
    // An existing handle is kept and the arguments are ignored; after a failure the call can be
    // repeated.
    if (!h)
        h = win::create_event(sa, true, false, name);
    return h != nullptr;
}

bool event::set() { return win::set_event(h); }
bool event::reset() { return win::reset_event(h); }

bool event::wait_ms(uint32_t ms) { return win::wait_for_single_object(h, ms) == win::wait_object_0; }

uint32_t event::wait() { return win::wait_for_single_object(h, win::infinite); }

}  // namespace cl
#endif
