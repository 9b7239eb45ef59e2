// device_io.cpp: device handles over the device client of the stand-in.
#include "platform/win32/device/device_io.h"

#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/device/client.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
constexpr uintptr_t status_pending = 0x103;

class device_handle final : public kernel_object {
public:
    std::shared_ptr<device::client_handle> client;
    bool overlapped_io = false;
};

// Signalled whenever an overlapped request completes, so that a wait for its
// result needs no event of the caller's. One for all handles: a completion
// must not hold its handle (the last reference would end the handle on its
// own reader thread).
std::mutex& overlapped_lock = *new std::mutex;                        // never destroyed:
std::condition_variable& overlapped_done = *new std::condition_variable;  // waiters may outlive exit

void close_all(std::vector<device::reply::descriptor>& ds)
{
    for (auto& d : ds)
        ::close(d.fd);
    ds.clear();
}

// Copies the reply into the caller's buffer and sets the last error from
// its status, as DeviceIoControl does; true for success and warnings.
bool finish(device::reply& r, void* output, uint32_t output_length, uint32_t* bytes_returned)
{
    uint32_t n = uint32_t(std::min<size_t>(r.output.size(), output_length));
    if (n && output)
        std::memcpy(output, r.output.data(), n);
    if (bytes_returned)
        *bytes_returned = n;
    // Errors and warnings (a buffer overflow gives its data and error_more_data)
    // both fail the call.
    if (nt::value(r.status) < 0 || nt::code(r.status) >> 30 == 2) {
        set_error_from_status(r.status);
        return false;
    }
    set_last_error(error_success);
    return true;
}
}  // namespace

bool is_device_path(std::u16string_view path) noexcept
{
    return path.size() > 4 && path.substr(0, 4) == u"\\\\.\\";
}

namespace {
thread_local device_open_refusal last_refusal;
}  // namespace

device_open_refusal last_device_open_refusal() noexcept { return last_refusal; }

handle open_device(std::u16string_view path, bool overlapped_io)
{
    auto d = std::make_shared<device_handle>();
    d->overlapped_io = overlapped_io;
    device::open_refused refused;
    nt::status s = device::client_handle::open(machine::root_path(), path.substr(is_device_path(path) ? 4 : 0),
                                               d->client, device::client_handle::default_open_limit, &refused);
    using share = device_open_refusal::share;
    switch (refused.reason) {
    case device::open_refusal::process_share: last_refusal = {share::process, refused.handles}; break;
    case device::open_refusal::user_share: last_refusal = {share::user, refused.handles}; break;
    case device::open_refusal::kept_reserve: last_refusal = {share::kept_for_root_and_service, refused.handles}; break;
    default: last_refusal = {};
    }
    if (!nt::success(s)) {
        set_last_error(s == nt::status::object_name_not_found ? error_file_not_found : error_from_status(s));
        return invalid_handle_value;
    }
    handle h = insert_handle(d);
    if (!h) {
        set_last_error(error_not_enough_memory);
        return invalid_handle_value;
    }
    return h;
}

bool device_io_control(handle device, uint32_t control_code, const void* input, uint32_t input_length,
                       void* output, uint32_t output_length, uint32_t* bytes_returned, overlapped* ov)
{
    auto d = reference_handle_as<device_handle>(device);
    if (!d)
        return false;
    if (!ov || !d->overlapped_io) {
        device::reply r = d->client->call(control_code, input, input_length, output_length);
        close_all(r.descriptors);
        return finish(r, output, output_length, bytes_returned);
    }
    ov->internal = status_pending;
    ov->internal_high = 0;
    if (ov->event)
        reset_event(ov->event);
    // Completes the overlapped record and signals its event.
    auto complete = [ov, output, output_length](device::reply& r) {
        close_all(r.descriptors);
        uint32_t n = uint32_t(std::min<size_t>(r.output.size(), output_length));
        if (n && output && (nt::value(r.status) >= 0 || nt::code(r.status) >> 30 == 2))
            std::memcpy(output, r.output.data(), n);
        // The event is set before anyone can see the request as complete.
        std::lock_guard<std::mutex> g(overlapped_lock);
        handle ev = ov->event;
        ov->internal_high = n;
        ov->internal = uintptr_t(uint32_t(r.status));
        if (ev)
            set_event(ev);
        overlapped_done.notify_all();
    };
    // A request the driver completes in its dispatch completes here, as the
    // call returns (the record and its event are complete then too); one it
    // keeps pending completes later on whichever thread reads its reply.
    device::reply now;
    switch (d->client->submit_and_wait(control_code, input, input_length, output_length, now, complete)) {
    case device::client_handle::sent::failed:
        ov->internal = uintptr_t(uint32_t(nt::status::cancelled));
        set_last_error(error_operation_aborted);
        return false;
    case device::client_handle::sent::completed: {
        const uint32_t n = uint32_t(std::min<size_t>(now.output.size(), output_length));
        complete(now);
        if (bytes_returned)
            *bytes_returned = n;
        if (nt::value(now.status) < 0 || nt::code(now.status) >> 30 == 2) {
            set_error_from_status(now.status);
            return false;
        }
        set_last_error(error_success);
        return true;
    }
    case device::client_handle::sent::pending:
        break;
    }
    set_last_error(error_io_pending);
    return false;
}

bool device_io_control_fds(handle device, uint32_t control_code, const void* input, uint32_t input_length,
                           void* output, uint32_t output_length, uint32_t* bytes_returned,
                           std::vector<received_descriptor>& descriptors)
{
    auto d = reference_handle_as<device_handle>(device);
    if (!d)
        return false;
    device::reply r = d->client->call(control_code, input, input_length, output_length);
    for (auto& x : r.descriptors)
        descriptors.push_back({x.fd, x.tag});
    r.descriptors.clear();
    return finish(r, output, output_length, bytes_returned);
}

bool get_overlapped_result(handle device, overlapped* ov, uint32_t* bytes, bool wait)
{
    auto d = reference_handle_as<device_handle>(device);
    if (!d)
        return false;
    {
        std::unique_lock<std::mutex> g(overlapped_lock);
        if (ov->internal == status_pending) {
            if (!wait) {
                set_last_error(error_io_incomplete);
                return false;
            }
            overlapped_done.wait(g, [&] { return ov->internal != status_pending; });
        }
    }
    if (bytes)
        *bytes = uint32_t(ov->internal_high);
    nt::status s = nt::status(int32_t(uint32_t(ov->internal)));
    if (nt::value(s) < 0 || nt::code(s) >> 30 == 2) {
        set_error_from_status(s);
        return false;
    }
    set_last_error(error_success);
    return true;
}

bool device_connected(handle device)
{
    auto d = reference_handle_as<device_handle>(device);
    return d && d->client && d->client->connected();
}

}  // namespace win
