// service_status.h: a service's state from the service control manager and
// its stop, with a fallback when the service does not stop by itself;
// velkond's install and setup both link it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/service/service.h"

namespace velkond {

// The service's state (1 stopped to 4 running and the others) and its
// Win32 exit code; false when the manager, the service or the query fails.
bool query_service_status(std::u16string_view name, uint32_t& state, uint32_t& exit_code);
// Stops the service (NetServiceControl where the system has it, else a stop
// control) and waits up to timeout_ms for it to stop.
bool stop_service_netapi(win::sc_handle manager, win::sc_handle service, std::u16string_view name,
                         uint32_t timeout_ms);
// True at once for a service stopped or stopping; else a manual stop,
// waiting up to 20 s, traced with the service's state.
bool stop_service_with_fallback(std::u16string_view name);
// The service's status line on the trace.
void trace_service_status_line(std::u16string_view name);

}  // namespace velkond
