// driver_link.cpp: the driver handle and its calls, the driver-open job and
// the start and stop of the notifications.
#include "dll/service/driver_link.h"

#include <cstring>
#include <memory>

#include "common/drvcall/text_command.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/strutil/edit.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "dll/install/driver_service_report.h"
#include "dll/service/routing_handler.h"
#include "dll/service/service_globals.h"
#include "dll/service/ping_executive.h"
#include "dll/service/connection_table.h"
#include "dll/service/upnp_gateway.h"
#include "platform/shared/user_calls.h"
#include "platform/win32/crash/user_geo.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

constexpr char16_t ku_call_mutex[] = u"Korvalune ku_call";
constexpr uint32_t max_traced_failures = 5;
constexpr uint64_t open_retry_ms = 5000;

// The mutex "Korvalune ku_call", held for the life of this object.
class ku_call_guard {
public:
    ku_call_guard() : mutex(win::create_mutex_w(nullptr, false, ku_call_mutex))
    {
        if (mutex)
            win::wait_for_single_object(mutex, 0xFFFFFFFF);
    }
    ~ku_call_guard()
    {
        if (mutex) {
            win::release_mutex(mutex);
            win::close_handle(mutex);
        }
    }
    ku_call_guard(const ku_call_guard&) = delete;
    ku_call_guard& operator=(const ku_call_guard&) = delete;

private:
    win::handle mutex;
};

void driver_open_job()
{
    if (the_driver().open(service_device_name)) {
        start_notifications();
        return;
    }
    schedule_driver_open(open_retry_ms);
}

// The driver's host here can end and start again while the service runs
// (on the home platform the driver is unloaded only with the system): while
// linked, the handle is looked at every 5000 ms; once its device has gone,
// the whole link goes (the connection-table jobs and the ping executive with
// the old driver's queue and registrations) and the handle is closed; the
// open job tries again, so that a driver that comes back gets its events,
// the ping and UDP registrations and the route table anew.
void driver_watch_job()
{
    driver_handle& drv = the_driver();
    if (!drv.is_open() || win::device_connected(drv.get()))
        return;
    cl::cancel_timer(&globals().driver_watch_job, false);
    cancel_connection_table_jobs();
    stop_ping_executive();
    drv.close();   // first: the line tells that the handle is closed
    cl::trace_write(&cl::msg_tracer, "driver connection lost\n");
    schedule_driver_open(0);
}

}  // namespace

bool driver_handle::open(std::u16string_view name)
{
    handle = win::open_device(u"\\\\.\\" + std::u16string(name), true);
    if (handle != win::invalid_handle_value) {
        failed = 0;
        return true;
    }
    const uint32_t error = win::get_last_error();
    handle = win::invalid_handle_value;
    if (++failed <= max_traced_failures) {
        cl::trace_format(&cl::file_only_tracer, "driver %? open failed, error %?%?\n", name, error,
                         failed == max_traced_failures ? "; further outputs suppressed" : "");
        cl::trace_write(&cl::file_only_tracer, driver_service_report(u"korvalune"));
    }
    return false;
}

void driver_handle::close()
{
    if (!is_open())
        return;
    {
        ku_call_guard guard;
        win::close_handle(handle);
        handle = win::invalid_handle_value;
    }
    cl::trace_write(&cl::file_only_tracer, "driver closed\n");
}

bool driver_handle::ku_call(std::string_view name, ku_block& block)
{
    if (!is_open())
        return false;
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
        if (shared::ku_device_io_control(handle, ku_call_code, &block, sizeof block, &block, sizeof block, &bytes,
                                         &ov) ||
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

bool driver_handle::ioctl(uint32_t code, const void* input, uint32_t input_size, void* output, uint32_t output_size,
                          uint32_t* out_bytes)
{
    if (!is_open()) {
        win::set_last_error(win::error_invalid_handle);
        return false;
    }
    win::handle done = win::create_event(nullptr, true, false, nullptr);
    win::overlapped ov;
    ov.event = done;
    uint32_t bytes = 0;
    bool ok = win::device_io_control(handle, code, input, input_size, output, output_size, &bytes, &ov);
    if (ok || win::get_last_error() == win::error_io_pending) {
        if (!ok && win::wait_for_single_object(done, 0xFFFFFFFF) != win::wait_object_0) {
            ok = false;
        } else {
            ok = win::get_overlapped_result(handle, &ov, &bytes, false);
        }
    }
    const uint32_t error = win::get_last_error();
    if (done)
        win::close_handle(done);
    if (out_bytes)
        *out_bytes = bytes;
    win::set_last_error(ok ? 0 : error);
    return ok;
}

std::u16string driver_command(std::u16string_view command)
{
    std::u16string reply;
    if (cl::string_ioctl_command(the_driver().get(), text_command_code, command, reply, cl::text_reply_limit,
                                 false) != 0)
        return {};
    cl::trim_right_w(reply);
    return reply;
}

bool driver_event::set() { return shared::set_shared_event(handle()); }
bool driver_event::reset() { return shared::reset_shared_event(handle()); }

void sh_queue_reader::init(uint64_t address, uint32_t total_size)
{
    auto* base = reinterpret_cast<uint8_t*>(uintptr_t(address));
    data = base + 8;
    write_index = reinterpret_cast<volatile uint32_t*>(base);
    read_index = reinterpret_cast<volatile uint32_t*>(base + 4);
    mask = total_size - 9;
}

bool sh_queue_reader::read(void* destination, uint32_t length, bool peek)
{
    const uint32_t start = *read_index;
    // More than the ring holds can never be there, whatever the indexes say.
    if (length > mask + 1 || uint32_t(*write_index - start) < length)
        return false;
    auto* out = static_cast<uint8_t*>(destination);
    const uint32_t at = start & mask;
    const uint32_t first = std::min(length, mask + 1 - at);
    std::memcpy(out, data + at, first);
    std::memcpy(out + first, data, length - first);
    if (!peek)
        *read_index = start + length;
    return true;
}

void schedule_driver_open(uint64_t delay_ms)
{
    cl::add_timer(&cl::slow_timer, &globals().driver_open_job, driver_open_job, delay_ms, cl::timer_one_shot, true);
}

void start_notifications()
{
    driver_handle& drv = the_driver();
    if (!drv.is_open() && !drv.open(service_device_name))
        return;
    service_globals& g = globals();
    drv.register_event("wan_arp_event", g.wan_arp_event.handle());
    drv.register_event("wan_arp_event_v6", g.wan_arp_event_v6.handle());
    drv.register_event("bind_event", g.bind_event.handle());
    drv.register_event("tcpview_event", g.tcpview_event.handle());
    arm_connection_table_job();
    drv.register_event("send_usage_event", g.usage_event.handle());
    start_ping_executive();
    driver_command(cl::format(u"@set_driver_data %?", win::get_user_geo_id(win::geoclass_nation)));
    g.bind_event.set();
    cl::add_timer(&cl::slow_timer, &g.driver_watch_job, driver_watch_job, open_retry_ms, cl::timer_fixed_delay, true);
    cl::trace_write(&cl::msg_tracer, "notifications started\n");
}

void stop_notifications()
{
    service_globals& g = globals();
    cancel_connection_table_jobs();
    cl::cancel_timer(&g.driver_open_job, true);
    cl::cancel_timer(&g.driver_watch_job, true);
    stop_routing_handler();
    stop_upnp_discovery();
    stop_ping_executive();
    if (the_driver().is_open())
        the_driver().close();
    cl::trace_write(&cl::msg_tracer, "notifications stopped\n");
}

}  // namespace velkond
