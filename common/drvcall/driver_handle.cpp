// driver_handle.cpp: the driver handle's open, close, named calls and device
// requests.
#include "common/drvcall/driver_handle.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <cstring>

#include "common/drvcall/driver_service_report.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "platform/shared/user_calls.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace cl {

namespace {

// Keeps one handle to the control device and sends overlapped requests over it, each on an event
// of its own. The named calls fill a ku_block and go through ku_call, which holds the named mutex
// for the whole exchange; ioctl goes without it. Nothing is sent until open has succeeded, and
// close puts the handle back to the invalid value that is_open tests.
constexpr char16_t ku_call_mutex[] = u"Korvalune ku_call";
constexpr uint32_t max_traced_failures = 5;

// The mutex "Korvalune ku_call", held for the life of this object.
class ku_call_guard {
public:
    // Creating a mutex under a name that exists opens the existing one, so all users of the name
    // share it. It is created unowned; the wait below takes it.
    ku_call_guard() : mutex(win::create_mutex_w(nullptr, false, ku_call_mutex))
    {
        if (mutex)
            win::wait_for_single_object(mutex, 0xFFFFFFFF);
    }
    ~ku_call_guard()
    {
        if (mutex) {
            // Closing a handle does not give up ownership, so the release has to come first.
            win::release_mutex(mutex);
            win::close_handle(mutex);
        }
    }
    ku_call_guard(const ku_call_guard&) = delete;
    ku_call_guard& operator=(const ku_call_guard&) = delete;

private:
    win::handle mutex;
};

}  // namespace

bool driver_handle::open(std::u16string_view name)
{
    handle = win::open_device(u"\\\\.\\" + std::u16string(name), true);
    if (handle != win::invalid_handle_value) {
        failed = 0;
        return true;
    }
    // Read at once, before the trace calls below can replace the thread's last error.
    const uint32_t error = win::get_last_error();
    handle = win::invalid_handle_value;
    // Counts failures in a row: the first five are traced, the fifth with the note that more are
    // suppressed, and later ones stay silent until a successful open sets the count back to 0.
    if (++failed <= max_traced_failures) {
        trace_format(&file_only_tracer, "driver %? open failed, error %?%?\n", name, error,
                     failed == max_traced_failures ? "; further outputs suppressed" : "");
        trace_write(&file_only_tracer, driver_service_report(u"korvalune"));
    }
    return false;
}

void driver_handle::close()
{
    // Lets the destructor follow an explicit close without closing or tracing twice.
    if (!is_open())
        return;
    {
        ku_call_guard guard;
        win::close_handle(handle);
        handle = win::invalid_handle_value;
    }
    trace_write(&file_only_tracer, "driver closed\n");
}

bool driver_handle::ku_call(std::string_view name, ku_block& block)
{
    if (!is_open())
        return false;
    // The name field has 68 bytes, so at most 67 characters are copied and a longer name is cut to
    // leave room for the terminating zero.
    const size_t n = std::min(name.size(), sizeof block.name - 1);
    std::memcpy(block.name, name.data(), n);
    block.name[n] = 0;
    win::handle done = win::create_event(nullptr, true, false, nullptr);
    bool ok = false;
    {
        ku_call_guard guard;
        win::overlapped ov;
        ov.event = done;
        uint32_t bytes = 0;
        // The request may finish at once or stay pending. A pending one has had its event waited
        // for, so in both cases the result is read without waiting again.
        if (shared::ku_device_io_control(handle, code, &block, sizeof block, &block, sizeof block, &bytes, &ov) ||
            (win::get_last_error() == win::error_io_pending &&
             win::wait_for_single_object(done, 0xFFFFFFFF) == win::wait_object_0))
            ok = win::get_overlapped_result(handle, &ov, &bytes, false);
    }
    if (done)
        win::close_handle(done);
    return ok;
}

uint64_t driver_handle::ku_call_value(std::string_view name, uint64_t value)
{
    ku_block b;
    b.type = ku_open_queue;
    b.value = value;
    if (!ku_call(name, b) || b.value == value)
        return 0;
    return b.value;
}

uint64_t driver_handle::map_share(std::string_view name)
{
    ku_block b;
    b.type = ku_map_share;
    if (!ku_call(name, b))
        return 0;
    return b.value;
}

void driver_handle::register_event(std::string_view name, win::handle event)
{
    ku_block b;
    b.type = ku_register_event;
    b.value = uint64_t(reinterpret_cast<uintptr_t>(event));
    ku_call(name, b);
}

void driver_handle::signal(std::string_view name)
{
    ku_block b;
    b.type = ku_signal;
    ku_call(name, b);
}

bool driver_handle::ioctl(uint32_t control_code, const void* input, uint32_t input_size, void* output,
                          uint32_t output_size, uint32_t* out_bytes)
{
    if (!is_open()) {
        win::set_last_error(win::error_invalid_handle);
        return false;
    }
    win::handle done = win::create_event(nullptr, true, false, nullptr);
    win::overlapped ov;
    ov.event = done;
    uint32_t bytes = 0;
    bool ok = win::device_io_control(handle, control_code, input, input_size, output, output_size, &bytes, &ov);
    if (ok || win::get_last_error() == win::error_io_pending) {
        if (!ok && win::wait_for_single_object(done, 0xFFFFFFFF) != win::wait_object_0) {
            ok = false;
        } else {
            ok = win::get_overlapped_result(handle, &ov, &bytes, false);
        }
    }
    // Saved because closing the event may change the last error, which callers read after a false
    // return.
    const uint32_t error = win::get_last_error();
    if (done)
        win::close_handle(done);
    if (out_bytes)
        *out_bytes = bytes;
    win::set_last_error(ok ? 0 : error);
    return ok;
}

bool driver_event::set() { return shared::set_shared_event(handle()); }
bool driver_event::reset() { return shared::reset_shared_event(handle()); }

}  // namespace cl
#endif
