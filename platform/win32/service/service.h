// service.h: the service control manager of the Win32 stand-in, both sides.
// Services are keys under the machine root's Services key; a started service
// is a process of its own whose status and control socket live under
// ROOT/objects/services. The control side (install, start, stop, query,
// delete, controls from any process) and the service side (dispatcher,
// control handler, status reports) keep the platform's meaning and codes.
#pragma once

#include <cstdint>
#include <string>

namespace win {

inline constexpr uint32_t error_invalid_service_control = 1052;
inline constexpr uint32_t error_service_request_timeout = 1053;
inline constexpr uint32_t error_service_already_running = 1056;
inline constexpr uint32_t error_service_does_not_exist = 1060;
inline constexpr uint32_t error_service_cannot_accept_ctrl = 1061;
inline constexpr uint32_t error_service_not_active = 1062;
inline constexpr uint32_t error_failed_service_controller_connect = 1063;
inline constexpr uint32_t error_process_aborted = 1067;
inline constexpr uint32_t error_service_marked_for_delete = 1072;
inline constexpr uint32_t error_service_exists = 1073;
inline constexpr uint32_t error_service_not_in_exe = 1083;
inline constexpr uint32_t error_call_not_implemented = 120;

// Service states.
inline constexpr uint32_t service_stopped = 1;
inline constexpr uint32_t service_start_pending = 2;
inline constexpr uint32_t service_stop_pending = 3;
inline constexpr uint32_t service_running = 4;

// Service types and start types.
inline constexpr uint32_t service_kernel_driver = 0x1;
inline constexpr uint32_t service_file_system_driver = 0x2;
inline constexpr uint32_t service_win32_own_process = 0x10;
inline constexpr uint32_t service_win32_share_process = 0x20;
inline constexpr uint32_t service_auto_start = 2;
inline constexpr uint32_t service_demand_start = 3;
inline constexpr uint32_t service_error_normal = 1;

// Controls, the bits that accept them, and the event types that come with
// power and session controls.
inline constexpr uint32_t service_control_stop = 1;
inline constexpr uint32_t service_control_pause = 2;
inline constexpr uint32_t service_control_interrogate = 4;
inline constexpr uint32_t service_control_powerevent = 13;
inline constexpr uint32_t service_control_sessionchange = 14;
inline constexpr uint32_t service_accept_stop = 0x1;
inline constexpr uint32_t service_accept_power_event = 0x40;
inline constexpr uint32_t service_accept_session_change = 0x80;

struct service_status {
    uint32_t service_type = 0;
    uint32_t current_state = 0;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_specific_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint = 0;
};

// The session notification that comes with a session-change control.
struct wtssession_notification {
    uint32_t size = sizeof(wtssession_notification);
    uint32_t session_id = 0;
};

// ---- control side -------------------------------------------------------

struct sc_object;
using sc_handle = sc_object*;

// Access rights. A handle carries what its open asked for; an open that asks
// for more than the caller has is refused with error_access_denied, as the
// platform's access check does. An administrator of the machine (root, the
// machine's administrators group, or the owner of the machine root) has
// every right; another user what a standard user has: connect and
// enumerate at the manager; query, interrogate and user-defined controls at
// a service.
inline constexpr uint32_t sc_manager_connect = 0x0001;
inline constexpr uint32_t sc_manager_create_service = 0x0002;
inline constexpr uint32_t sc_manager_enumerate_service = 0x0004;
inline constexpr uint32_t sc_manager_query_lock_status = 0x0010;
inline constexpr uint32_t sc_manager_all_access = 0xF003F;
inline constexpr uint32_t service_query_config = 0x0001;
inline constexpr uint32_t service_change_config = 0x0002;
inline constexpr uint32_t service_query_status = 0x0004;
inline constexpr uint32_t service_enumerate_dependents = 0x0008;
inline constexpr uint32_t service_start = 0x0010;
inline constexpr uint32_t service_stop = 0x0020;
inline constexpr uint32_t service_pause_continue = 0x0040;
inline constexpr uint32_t service_interrogate = 0x0080;
inline constexpr uint32_t service_user_defined_control = 0x0100;
inline constexpr uint32_t service_delete = 0x10000;
inline constexpr uint32_t service_read_control = 0x20000;
inline constexpr uint32_t service_all_access = 0xF01FF;

// The manager of this machine (machine and database must be null).
// error_access_denied for rights the caller does not have.
sc_handle open_sc_manager_w(const char16_t* machine, const char16_t* database, uint32_t access);
// Registers a service: its key with Type, Start, ErrorControl, ImagePath
// (the command line), DisplayName and ObjectName. error_service_exists, or
// error_service_marked_for_delete for one that waits for its removal.
sc_handle create_service_w(sc_handle manager, const char16_t* name, const char16_t* display_name, uint32_t access,
                           uint32_t service_type, uint32_t start_type, uint32_t error_control,
                           const char16_t* command_line);
// error_service_does_not_exist when the key is missing; error_access_denied
// for rights the caller does not have.
sc_handle open_service_w(sc_handle manager, const char16_t* name, uint32_t access);
bool close_service_handle(sc_handle h);
// The "Description" value of the key.
bool change_service_description_w(sc_handle service, const char16_t* description);
// ChangeServiceConfigW of the values kept here: each number that is not
// service_no_change and a command line that is not null replace the key's.
inline constexpr uint32_t service_no_change = 0xFFFFFFFF;
bool change_service_config_w(sc_handle service, uint32_t service_type, uint32_t start_type, uint32_t error_control,
                             const char16_t* command_line);
// One restart action after delay ms when the service ends without reporting
// stopped; kept in the key as the platform keeps it, not acted on here.
bool change_service_restart_action(sc_handle service, uint32_t reset_period_s, uint32_t delay_ms);

// Starts the service's process (the program of ImagePath, a Windows path on
// the machine root or a host path, with its arguments) in a session of its
// own, and returns once its dispatcher has connected; the state is then
// start pending or what the service reported. error_service_already_running,
// error_service_marked_for_delete, error_service_request_timeout (no
// dispatcher within 30 s; the process is ended) or error_process_aborted
// (the process ended before its dispatcher connected). A driver's service
// runs while a kernel host (nthost) has the driver loaded, which the host
// reports (service_state.h); starting one that does not run answers
// error_not_supported.
bool start_service_w(sc_handle service, uint32_t argc, const char16_t** argv);
// Sends a control and gives back the status that the service reported.
// error_access_denied when the handle lacks the control's right or the
// service's socket refuses this user; error_service_not_active for a
// stopped service; error_invalid_service_control
// for a control that the service does not accept now; the handler's own
// error when it refused the control.
bool control_service(sc_handle service, uint32_t control, service_status* status);
// A control with an event type and, for session changes, the session id:
// how power and session events reach a service here.
bool control_service_event(sc_handle service, uint32_t control, uint32_t event_type, uint32_t session_id,
                           service_status* status);
// The last status the service reported; stopped (with error_process_aborted
// as exit code) when its process ended without reporting that.
bool query_service_status(sc_handle service, service_status* status);
// Removes a stopped service's key; a running one is marked (DeleteFlag 1)
// and removed when it stops. error_service_marked_for_delete when marked.
bool delete_service(sc_handle service);

// ---- service side -------------------------------------------------------

using service_main_function_a = void (*)(uint32_t argc, char** argv);
struct service_table_entry_a {
    const char* service_name;
    service_main_function_a service_proc;
};

// Connects the process that the manager started to the manager, runs the
// table's service function on a thread of its own and answers controls on
// the calling thread until the service reports stopped. A process that the
// manager did not start gets false with error_failed_service_controller_connect.
bool start_service_ctrl_dispatcher_a(const service_table_entry_a* table);

using handler_function_ex = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data, void* context);
struct service_status_object;
using service_status_handle = service_status_object*;
// Null with error_service_not_in_exe outside a running dispatcher or for
// another service's name.
service_status_handle register_service_ctrl_handler_ex_a(const char* name, handler_function_ex handler,
                                                         void* context);
// Publishes the status; stopped ends the dispatcher's control loop (and
// removes a service marked for deletion).
bool set_service_status(service_status_handle h, const service_status* status);

}  // namespace win
