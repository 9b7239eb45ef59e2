// service_host.cpp: the service main function and the control handler of
// "KorvaluneS". The manager hears "running" only once the service core has
// started; a start that failed ends the service at once, stopped with its
// error, so that the manager and its tools see the failure.
#include "kez/service_host.h"

#include <mutex>
#include <thread>

#include "common/dll/dll_cache.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "common/wlan/vwifi.h"
#include "kez/service.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/service/service.h"
#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/win_error.h"

namespace kez {

namespace {

// Both written by the dispatcher's two threads, without a lock, as the
// manager's own status record is.
win::service_status status;
win::service_status_handle status_handle = nullptr;

// A console connect seen, and the session it came with.
bool console_connected = false;
uint32_t console_session = 0;

constexpr uint32_t service_type = 0x30;
constexpr uint32_t accepted_controls = 0xC1;

bool report(uint32_t state)
{
    status.service_type = service_type;
    status.current_state = state;
    status.controls_accepted = accepted_controls;
    return win::set_service_status(status_handle, &status);
}

using wts_query_user_token_fn = bool (*)(uint32_t session_id, win::handle* token);

// WTSQueryUserToken, bound once per process; null, with the error of the
// binding, when it is not there.
wts_query_user_token_fn wts_query_user_token(uint32_t& bind_error)
{
    static std::once_flag once;
    static wts_query_user_token_fn fn = nullptr;
    static uint32_t error = 0;
    std::call_once(once, [] {
        fn = reinterpret_cast<wts_query_user_token_fn>(cl::dll_cache_get_proc(
            cl::process_dll_cache(), win::system_library_path(u"WTSAPI32.DLL"), "WTSQueryUserToken", true));
        if (!fn)
            error = win::get_last_error();
    });
    bind_error = error;
    return fn;
}

void session_change(uint32_t event_type, void* event_data)
{
    cl::trace_format(&cl::msg_tracer, "srv: session change: %?\n", session_event_name(event_type));
    if (event_type == 1) {   // console connect
        console_connected = true;
        console_session = event_data ? static_cast<win::wtssession_notification*>(event_data)->session_id : 0;
        cl::trace_format(&cl::msg_tracer, "srv: session id %?\n", console_session);
        return;
    }
    if (event_type == 8 && console_connected) {   // session unlock after a console connect
        win::handle token = nullptr;
        uint32_t bind_error = 0;
        wts_query_user_token_fn query = wts_query_user_token(bind_error);
        if (!query)
            win::set_last_error(bind_error);
        if (query && query(console_session, &token)) {
            win::close_handle(token);
            console_connected = false;
        } else {
            cl::trace_format(&cl::msg_tracer, "srv: WTSQueryUserToken error %?\n", win::get_last_error());
        }
        return;
    }
    console_connected = false;
}

}  // namespace

std::string session_event_name(uint32_t event_type)
{
    static const char* const names[] = {"console connect", "console disconnect", "console remote connect",
                                        "console remote disconnect", "session logon", "session logoff",
                                        "session lock", "session unlock"};
    if (event_type >= 1 && event_type <= 8)
        return names[event_type - 1];
    return cl::format("unknown (%? %x)", event_type, event_type);
}

void power_event_text(bool resume)
{
    cl::trace_write(&cl::msg_tracer, resume ? "Power resume\n" : "Power suspend\n");
    if (resume && cl::vwifi_autostart_enabled())
        std::thread([] { cl::vwifi_autostart(true); }).detach();
}

uint32_t handler_ex(uint32_t control, uint32_t event_type, void* event_data, void*)
{
    cl::trace_format(&cl::msg_tracer, "srv: HandlerEx 0x%x\n", control);
    status.check_point = 0;
    status.wait_hint = 0;
    uint32_t result = 0;
    switch (control) {
    case 1:   // stop: the service core stops after the dispatcher has returned
        status.win32_exit_code = 0;
        status.current_state = win::service_stopped;
        break;
    case 4:   // interrogate
        break;
    case 13:
        cl::trace_format(&cl::msg_tracer, "SERVICE_CONTROL_POWEREVENT %?\n", event_type);
        if (event_type == 18)
            power_event_text(true);
        else if (event_type == 4)
            power_event_text(false);
        break;
    case 14:
        session_change(event_type, event_data);
        break;
    default:
        cl::trace_format(&cl::msg_tracer, "unknown service control %?\n", control);
        result = win::error_call_not_implemented;
        break;
    }
    report(status.current_state);
    return result;
}

void service_main(uint32_t, char**)
{
    cl::trace_write(&cl::msg_tracer, "srv: service_start\n");
    status = win::service_status{};
    status_handle = win::register_service_ctrl_handler_ex_a("KorvaluneS", handler_ex, nullptr);
    if (!status_handle) {
        cl::trace_format(&cl::msg_tracer, "RegisterServiceCtrlHandlerEx error %?\n", win::get_last_error());
        return;
    }
    if (!report(win::service_start_pending))
        cl::trace_format(&cl::msg_tracer, "1: SetServiceStatus error %?\n", win::get_last_error());
    if (!start_service()) {
        cl::trace_write(&cl::msg_tracer, "start_service reported an error\n");
        const uint32_t loader_error = start_service_load_error();
        status.win32_exit_code = loader_error ? loader_error : error_service_specific_error;
        status.service_specific_exit_code = loader_error ? 0 : service_specific_start_failed;
        status.check_point = status.wait_hint = 0;
        if (!report(win::service_stopped))
            cl::trace_format(&cl::msg_tracer, "2: SetServiceStatus error %?\n", win::get_last_error());
        return;
    }
    status.check_point = status.wait_hint = 0;
    if (!report(win::service_running))
        cl::trace_format(&cl::msg_tracer, "2: SetServiceStatus error %?\n", win::get_last_error());
}

}  // namespace kez
