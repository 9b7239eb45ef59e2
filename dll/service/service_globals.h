// service_globals.h: the state of the service core that lives from the
// library's first use to its unload: directories, global.ini, the events
// given to the driver, the timer-job slots, the use count.
#pragma once

#include <cstdint>
#include <string>

#include "common/ini/cached_ini.h"
#include "common/sync/event.h"
#include "common/timer/base_timer.h"
#include "dll/service/driver_link.h"

namespace velkond {

inline constexpr char16_t product_word[] = u"korvalune";

// The library's trace sinks and their wiring ("~" before the milliseconds
// of a line), first built and last torn down.
struct trace_wiring {
    trace_wiring();
    ~trace_wiring();
};

// Winsock 2.2 for the library's life.
struct winsock_guard {
    winsock_guard();
    ~winsock_guard();
    bool started = false;
};

struct service_globals {
    service_globals() = default;
    ~service_globals();
    service_globals(const service_globals&) = delete;
    service_globals& operator=(const service_globals&) = delete;

    trace_wiring traces;
    winsock_guard winsock;

    int32_t use_count = 0;   // callers serialise the exports: no lock
    std::u16string install_dir, program_data_dir;   // each ends with a backslash
    cl::cached_ini global_ini;
    uint32_t service_process_id = 0;

    driver_event bind_event, wan_arp_event, wan_arp_event_v6, tcpview_event, usage_event;
    // Set while the service stops: web requests under way (usage report,
    // metadata upload) end at once instead of holding the stop.
    cl::event network_stop;
    cl::timer_handle driver_open_job{nullptr};
    cl::timer_handle driver_watch_job{nullptr};   // while linked: has the driver's host gone?
    cl::timer_handle usage_report_job{nullptr};
    driver_handle driver;   // closed before the events it registered go
};

// Built at the first call into the library (so that loading and unloading
// without a call does nothing), after the common library's globals, and
// torn down at unload before them.
service_globals& globals();

}  // namespace velkond
