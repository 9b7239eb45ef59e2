// service_globals.cpp: the service core's state, built at the library's
// first use in the order it needs: the trace first, Winsock, the product's
// paths and global.ini, the events, the driver handle; torn down in reverse.
#include "dll/service/service_globals.h"

#include "common/format/tformat.h"
#include "common/trace/default_traces.h"
#include "common/trace/file_trace.h"
#include "platform/net/winsock.h"

namespace velkond {

trace_wiring::trace_wiring()
{
    cl::file_trace_ms_format = "~%03?";
    cl::trace_defaults_load();
}

trace_wiring::~trace_wiring() { cl::trace_defaults_unload(); }

winsock_guard::winsock_guard()
{
    winsock::wsadata data{};
    started = winsock::wsa_startup(0x0202, &data) == 0;
    if (!started)
        cl::trace_format(&cl::msg_tracer, "Failed to find Winsock %?.%? or later, got only Winsock %?.%?.\n", 2, 2,
                         data.high_version & 0xFF, data.high_version >> 8);
}

winsock_guard::~winsock_guard()
{
    if (started)
        winsock::wsa_cleanup();
}

service_globals::~service_globals() { driver.close(); }

service_globals& globals()
{
    static service_globals g;
    return g;
}

driver_handle& the_driver() { return globals().driver; }

}  // namespace velkond
