// driver_link_standin.cpp: the driver link of the web status server until the
// service core's own takes its place: the control device opened on first use
// and kept; a handle whose call fails is closed so that the next use reopens.
#include "dll/web/driver_link.h"
#include "dll/web/driver_link_standin.h"

#include <mutex>

#include "common/drvcall/text_command.h"
#include "common/net/best_route.h"
#include "common/trace/tracer.h"
#include "platform/win32/device/device_io.h"

namespace {

std::mutex link_lock;
win::handle device = win::invalid_handle_value;

}  // namespace

win::handle get_driver_handle()
{
    std::lock_guard<std::mutex> guard(link_lock);
    if (device == win::invalid_handle_value) device = win::open_device(u"\\\\.\\korvalune$d", true);
    return device;
}

std::u16string driver_command(std::u16string_view command)
{
    const win::handle h = get_driver_handle();
    std::u16string reply;
    if (h == win::invalid_handle_value) return reply;
    if (cl::string_ioctl_command(h, cl::text_command_ioctl, command, reply, cl::text_reply_limit, false) != 0) {
        std::lock_guard<std::mutex> guard(link_lock);
        if (device == h) {
            win::close_handle(device);
            device = win::invalid_handle_value;
        }
        return {};
    }
    return reply;
}

void driver_link_standin_close()
{
    std::lock_guard<std::mutex> guard(link_lock);
    if (device != win::invalid_handle_value) win::close_handle(device);
    device = win::invalid_handle_value;
}

void tcpview_json(std::string& out)
{
    // The system's connection tables come with the service core; until then
    // the list is left empty, as when the tables cannot be read.
    out.clear();
    cl::trace_write(&cl::msg_tracer, "tcpview_json: no connection table without the service core\n");
}

uint32_t route_next_hop(uint32_t destination)
{
    cl::route_query query;
    query.destination = destination;
    return query.source_address_ipv4();
}
