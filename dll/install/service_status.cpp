// service_status.cpp: the service control manager's state of a service and
// its stop with NetServiceControl or a stop control as fallback, with the
// trace lines a failed install or update is diagnosed from.
#include "dll/install/service_status.h"

#include "common/dll/dll_cache.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "dll/install/driver_service_report.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

// The value of the Win32 code WAIT_TIMEOUT.
constexpr uint32_t error_wait_timeout = 258;

// NetServiceControl of NETAPI32.DLL, where the system has it.
using net_service_control_fn = uint32_t(const char16_t* server, const char16_t* service, uint32_t opcode,
                                        uint32_t arg, uint8_t** buffer);

}  // namespace

void trace_service_status_line(std::u16string_view name)
{
    cl::trace_write(&cl::msg_tracer, trace_service_status(name) + "\n");
}

// Opens and closes its own handles, so callers need only the name. Both outputs are written only
// on success; callers that trace them after a failure must have initialized them.
bool query_service_status(std::u16string_view name, uint32_t& state, uint32_t& exit_code)
{
    // The manager is linked here: its functions are always there.
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    if (!manager)
        return false;
    win::sc_handle service = win::open_service_w(manager, std::u16string(name).c_str(), win::service_all_access);
    bool ok = false;
    if (service) {
        win::service_status st;
        ok = win::query_service_status(service, &st);
        if (ok) {
            state = st.current_state;
            exit_code = st.win32_exit_code;
        }
        win::close_service_handle(service);
    }
    win::close_service_handle(manager);
    return ok;
}

// Works in two phases: ask for the stop unless one is already under way, then poll until the
// service is stopped or the time is up. The manager argument isn't used. The service handle stays
// open and belongs to the caller.
bool stop_service_netapi(win::sc_handle, win::sc_handle service, std::u16string_view name, uint32_t timeout_ms)
{
    win::service_status st;
    if (!win::query_service_status(service, &st)) {
        cl::trace_write(&cl::msg_tracer, "Error querying service state\n");
        return false;
    }
    cl::trace_format(&cl::msg_tracer, "Service status is %?\n", service_state_name(st.current_state));
    if (st.current_state == win::service_stopped)
        return true;
    // A service that is already stopping gets no second request and goes straight to the wait.
    if (st.current_state != win::service_stop_pending) {
        bool worked = false;
        // Looked up at run time, so a system without the function falls through to the stop
        // control below.
        cl::dll_func control(u"NETAPI32.DLL", "NetServiceControl");
        if (control) {
            control.as<net_service_control_fn>()(nullptr, std::u16string(name).c_str(), win::service_control_stop, 0,
                                                 nullptr);
            // The function's own return value is ignored; what counts is whether the service has
            // now stopped or begun to stop. If not, the ordinary stop control follows.
            worked = win::query_service_status(service, &st) &&
                     (st.current_state == win::service_stopped || st.current_state == win::service_stop_pending);
            cl::trace_format(&cl::msg_tracer, "NetServiceControl %?\n", worked ? "worked" : "didn't work");
        } else {
            cl::trace_write(&cl::msg_tracer, "NetServiceControl not found\n");
        }
        if (!worked && !win::control_service(service, win::service_control_stop, &st)) {
            // A service that stopped meanwhile answers "not active": that is the goal.
            if (win::get_last_error() != win::error_service_not_active) {
                cl::trace_write(&cl::msg_tracer, "Error sending stop control to service\n");
                return false;
            }
        }
    }
    // The time starts after the stop request, so timeout_ms covers the polling alone. The 64-bit
    // tick count doesn't wrap in practice, which keeps the subtraction below valid.
    const uint64_t start = win::get_tick_count64();
    for (;;) {
        if (!win::query_service_status(service, &st)) {
            cl::trace_write(&cl::msg_tracer, "Error querying service state\n");
            return false;
        }
        if (st.current_state == win::service_stopped) {
            cl::trace_write(&cl::msg_tracer, "Service is stopped now\n");
            return true;
        }
        // Follows the service's own hint within 10 to 1000 ms: a hint of 0 gives 10, 250 stays
        // 250, and 30000 gives 1000. The lower bound prevents a busy loop, the upper one keeps the
        // timeout check from being put off for long.
        win::sleep(st.wait_hint < 10 ? 10 : (st.wait_hint > 1000 ? 1000 : st.wait_hint));
        // Checked after the pause, so the wait can exceed timeout_ms by about one pause.
        if (win::get_tick_count64() - start > timeout_ms) {
            // Set by hand because no system call failed here: install_service asks for the last
            // error after a false return.
            win::set_last_error(error_wait_timeout);
            cl::trace_write(&cl::msg_tracer, "Timeout waiting for service stop!\n");
            return false;
        }
    }
}

// True doesn't promise a stopped service: one that is still stopping is accepted without waiting.
// A caller that needs the service's files free has to wait for that itself.
bool stop_service_with_fallback(std::u16string_view name)
{
    const std::u16string service_name(name);
    uint32_t state = 0, exit_code = 0;
    // If the query fails, the code goes on to the manual stop, which opens the service again and
    // traces why that fails.
    if (query_service_status(name, state, exit_code) &&
        (state == win::service_stopped || state == win::service_stop_pending))
        return true;
    cl::trace_format(&cl::msg_tracer, "Service status of %?: %? %? (trying manual stop)\n", service_name, state,
                     exit_code);
    bool result = false;
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    if (!manager) {
        cl::trace_format(&cl::msg_tracer, "   OpenSCManager failed %?\n", win::get_last_error());
        return false;
    }
    win::sc_handle service = win::open_service_w(manager, service_name.c_str(), win::service_all_access);
    if (!service) {
        cl::trace_format(&cl::msg_tracer, "   OpenService failed %?\n", win::get_last_error());
    } else {
        result = stop_service_netapi(manager, service, service_name, 20000);
        win::close_service_handle(service);
    }
    win::close_service_handle(manager);
    // Traced after a failed stop as well, so the trace shows the state in which the service was
    // left.
    trace_service_status_line(service_name);
    return result;
}

}  // namespace velkond
