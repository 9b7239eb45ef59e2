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

constexpr uint64_t open_retry_ms = 5000;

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

std::u16string driver_command(std::u16string_view command)
{
    std::u16string reply;
    if (cl::string_ioctl_command(the_driver().get(), text_command_code, command, reply, cl::text_reply_limit,
                                 false) != 0)
        return {};
    cl::trim_right_w(reply);
    return reply;
}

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
