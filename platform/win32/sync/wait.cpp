// wait.cpp: user-mode waits over the kernel stand-in's dispatcher. The handles'
// objects stay referenced for the whole wait.
#include "platform/win32/sync/wait.h"

#include <memory>
#include <thread>
#include <vector>

#include "platform/nt/dispatcher.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
// Waits on handles by resolving each to its kernel object, handing the objects to the dispatcher
// and turning the returned status into a Win32 result. A single wait on an ordinary handle runs as
// a multiple wait of one, while a named mutex takes a path of its own. Sleeping uses the same
// relative times but needs no handle.
uint32_t wait_result(nt::status st)
{
    // Tested before success() because the native timeout status counts as a success code and would
    // otherwise pass for an index.
    if (st == nt::status::timeout)
        return wait_timeout;
    if (!nt::success(st)) {
        set_last_error(error_invalid_parameter);
        return wait_failed;
    }
    return uint32_t(nt::value(st));   // wait_0 + index
}
}  // namespace

uint32_t wait_for_single_object(handle h, uint32_t ms)
{
    if (is_named_mutex(h))
        return wait_for_named_mutex(h, ms);
    return wait_for_multiple_objects(1, &h, false, ms);
}

uint32_t wait_for_multiple_objects(uint32_t count, const handle* handles, bool wait_all, uint32_t ms)
{
    if (count == 0 || count > maximum_wait_objects || !handles) {
        set_last_error(error_invalid_parameter);
        return wait_failed;
    }
    std::vector<std::shared_ptr<kernel_object>> held(count);
    void* objects[maximum_wait_objects];
    for (uint32_t i = 0; i < count; ++i) {
        // held keeps each object alive until the wait returns, even if another thread closes the
        // handle meanwhile.
        held[i] = reference_handle(handles[i]);
        objects[i] = held[i] ? held[i]->wait_object() : nullptr;
        if (!objects[i]) {
            set_last_error(error_invalid_handle);
            return wait_failed;
        }
    }
    int64_t timeout = nt::relative_ms(ms);
    return wait_result(nt::wait_for_multiple_objects(count, objects, wait_all ? nt::wait_type::all : nt::wait_type::any,
                                                     ms == infinite ? nullptr : &timeout));
}

void sleep(uint32_t ms)
{
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    // Nothing can signal this local event, so the wait without a timeout never ends.
    if (ms == infinite) {
        nt::kevent never;
        nt::initialize_event(&never, nt::event_type::notification, false);
        nt::wait_for_single_object(&never, nullptr);
        return;
    }
    nt::delay_execution(nt::relative_ms(ms));
}

}  // namespace win
