// service_install.cpp: creating, starting, stopping and deleting services
// through the service control manager, with the trace lines a failed
// install is diagnosed from.
#include "dll/install/service_install.h"

#include <mutex>

#include "common/dll/dll_cache.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/strutil/compare.h"
#include "common/registry/winreg_key.h"
#include "common/system/mailslot_client.h"
#include "common/trace/tracer.h"
#include "dll/install/install_state.h"
#include "dll/install/service_status.h"
#include "dll/install/wmi_register.h"
#include "dll/install/driver_service_report.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

// Both outputs are optional. A later report overwrites an earlier one, so the caller sees the last
// step that went wrong.
void report(uint32_t* step, uint32_t* error, uint32_t s, uint32_t e)
{
    if (step)
        *step = s;
    if (error)
        *error = e;
}

// The calling process runs from the file: it can never become writable
// while the caller waits for it (the installed kez.exe removing its own
// service).
bool is_own_program(std::u16string_view file)
{
    char16_t own[win::max_path + 1] = {};
    // The length is 0 when the call fails, and the answer is then no. Otherwise both lengths are
    // passed along, because the view need not end in a null.
    const uint32_t n = win::get_module_file_name_w(nullptr, own, win::max_path + 1);
    return n > 0 && cl::wcsnicmp_len(own, n, file.data(), file.size()) == 0;
}

}  // namespace

// Polls until the service can no longer be opened. The pause grows by 500 ms a round (100, 600,
// 1100 and so on); the total is 28600 ms after 11 rounds and 34200 after 12, where the 30000 limit
// ends the wait with 1.
uint32_t delete_service_wait(win::sc_handle manager, std::u16string_view name)
{
    uint32_t sleep_ms = 100, slept = 0;
    for (;;) {
        win::sleep(sleep_ms);
        slept += sleep_ms;
        win::sc_handle service = win::open_service_w(manager, std::u16string(name).c_str(), win::service_all_access);
        if (!service) {
            cl::trace_write(&cl::msg_tracer, "service deleted and gone\n");
            return 0;
        }
        cl::winreg_key key;
        uint32_t flag = 0;
        const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
        // A DeleteFlag of 1 says that the deletion was accepted but waits for other open handles
        // to close. That can take any length of time, so the function answers 2 instead of polling
        // on.
        if (cl::winreg_open(key, path.c_str(), win::hkey_local_machine, win::key_read) &&
            cl::winreg_query_value(key, u"DeleteFlag", &flag, 4, win::reg_dword) && flag == 1) {
            win::close_service_handle(service);
            cl::trace_write(&cl::msg_tracer, "service still there, deleteflag set!\n");
            return 2;
        }
        // Closed in every round: a handle left open here would itself keep the service from
        // disappearing.
        win::close_service_handle(service);
        if (slept >= 30000) {
            cl::trace_write(&cl::msg_tracer, "service still there!\n");
            return 1;
        }
        sleep_ms += 500;
    }
}

// Opens the service before it looks at the direction, since its existence decides between create
// and reuse, or between removal and nothing to do. Step and error are written only when something
// goes wrong, so callers should preset them.
bool install_service(std::u16string_view name, const char16_t* display_name, const char16_t* description,
                     std::u16string_view program, uint32_t service_type, bool install, uint32_t* step,
                     uint32_t* error)
{
    // Completes the words in the trace: "I" or "Dei" followed by "nstalling".
    const char* mode = install ? "I" : "Dei";
    const std::u16string service_name(name), program_text(program);
    cl::trace_format(&cl::msg_tracer, "%?nstalling service+ (%?)\n", mode, service_name);
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    if (!manager) {
        const uint32_t e = win::get_last_error();
        cl::trace_format(&cl::msg_tracer, "OpenSCManager failed: %?\n", e);
        report(step, error, step_open_manager, e);
        return false;
    }
    bool result = false;
    cl::trace_write(&cl::msg_tracer, "opening service+\n");
    win::sc_handle service = win::open_service_w(manager, service_name.c_str(), win::service_all_access);
    if (install) {
        // True once there is a service to work with, found or newly created; configuration and
        // start are shared by both cases.
        bool have = service != nullptr;
        if (service) {
            cl::trace_write(&cl::msg_tracer, "not creating service, service already there!\n");
            // The service runs the program of this install, wherever an earlier one was.
            if (!win::change_service_config_w(service, win::service_no_change, win::service_no_change,
                                              win::service_no_change, program_text.c_str()))
                cl::trace_format(&cl::msg_tracer, "ChangeServiceConfig failed: %?\n", win::get_last_error());
        } else {
            cl::trace_write(&cl::msg_tracer, "creating service+\n");
            service = win::create_service_w(manager, service_name.c_str(), display_name, win::service_all_access,
                                            service_type, win::service_auto_start, win::service_error_normal,
                                            program_text.c_str());
            if (!service) {
                const uint32_t e = win::get_last_error();
                cl::trace_format(&cl::msg_tracer, "CreateService failed: %?\n", e);
                report(step, error, step_create, e);
            } else {
                cl::trace_write(&cl::msg_tracer, "creating service-\n");
                have = true;
            }
        }
        if (have) {
            // Applied to an existing service too, so that a repeated install refreshes both
            // settings. Their results are not checked and don't affect the outcome.
            win::change_service_description_w(service, description);
            win::change_service_restart_action(service, 0, 0);
            cl::trace_write(&cl::msg_tracer, "starting service+\n");
            // Assumed to be a success and taken back only by a start error other than "already
            // running". A service that fails to start stays registered.
            result = true;
            if (!win::start_service_w(service, 0, nullptr)) {
                const uint32_t e = win::get_last_error();
                if (e == win::error_service_already_running) {
                    cl::trace_write(&cl::msg_tracer, "service already running\n");
                } else {
                    cl::trace_format(&cl::msg_tracer, "StartService failed: %?\n", e);
                    report(step, error, step_start, e);
                    result = false;
                }
            }
            cl::trace_write(&cl::msg_tracer, "starting service-\n");
            win::close_service_handle(service);
            cl::trace_write(&cl::msg_tracer, "opening service-\n");
        }
        // The installing branch closed the service handle above if it had one; after a failed
        // create there is only the manager to close.
        win::close_service_handle(manager);
    } else if (!service) {
        // No service to open counts as a finished removal, so removing twice succeeds both times.
        result = true;
        win::close_service_handle(manager);
    } else {
        bool failed_step = false;
        cl::trace_write(&cl::msg_tracer, "stopping service\n");
        // Waits up to 10 s for the stop. If that fails, the program file and DeleteService are
        // skipped and only the registry cleanup at the end remains.
        if (!stop_service_netapi(manager, service, service_name, 10000)) {
            const uint32_t e = win::get_last_error();
            cl::trace_format(&cl::msg_tracer, "stop_service failed: %?\n", e);
            report(step, error, step_stop, e);
            failed_step = true;
        } else {
            if (!program_text.empty() && is_own_program(program_text)) {
                cl::trace_format(&cl::msg_tracer, "'%?' is this program's own file: not waiting for it\n",
                                 program_text);
            } else if (!program_text.empty()) {
                cl::trace_format(&cl::msg_tracer, "waiting until '%?' is writable...\n", program_text);
                bool writable = false;
                // A stopped service can still have a process that is exiting and holds its file.
                // The file is tried at 0, 400 and so on up to 180000 ms: 451 tries with 450
                // pauses, about 180 s plus the time of the tries.
                for (uint32_t waited = 0;; waited += 400) {
                    if ((writable = cl::recreate_file_via_temp(program_text, 0)))
                        break;
                    if (waited >= 180000)
                        break;
                    win::sleep(400);
                }
                if (writable) {
                    cl::trace_write(&cl::msg_tracer, "finished: file is writable\n");
                    win::sleep(2000);
                } else {
                    cl::trace_write(&cl::msg_tracer, "timeout: file still not writable\n");
                    // Doesn't count as a failed step: the deletion goes on. The function can
                    // therefore return true and still leave step_file_not_writable in step.
                    report(step, error, step_file_not_writable, 0);
                }
            }
            cl::trace_write(&cl::msg_tracer, "deleting service\n");
            if (!win::delete_service(service)) {
                const uint32_t e = win::get_last_error();
                cl::trace_format(&cl::msg_tracer, "DeleteService failed: %?\n", e);
                report(step, error, step_delete, e);
                failed_step = true;
            } else {
                // Our own handle must be closed before the wait, or the service would stay
                // registered because of it. The null keeps the common cleanup below from closing
                // it a second time.
                win::close_service_handle(service);
                service = nullptr;
                cl::trace_write(&cl::msg_tracer, "opening service-\n");
                // Both 1 (still there) and 2 (marked for deletion) count as failed and lead to the
                // registry cleanup.
                if (delete_service_wait(manager, service_name) != 0) {
                    report(step, error, step_still_registered, 0);
                    failed_step = true;
                } else {
                    result = true;
                }
            }
        }
        if (service)
            win::close_service_handle(service);
        win::close_service_handle(manager);
        if (failed_step) {
            // So that a later install can create the service anew.
            const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + service_name;
            // The result remains false even if this works, and step and error still name the step
            // that failed.
            const bool ok = cl::winreg_delete_key_tree(path.c_str(), win::hkey_local_machine);
            cl::trace_format(&cl::msg_tracer, "service deleted manually, returns %?\n", ok ? "ok" : "error");
        }
    }
    cl::trace_format(&cl::msg_tracer, "%?nstalling service-\n", mode);
    trace_service_status_line(service_name);
    return result;
}

// Makes up to 20 attempts with a second between them, 19 s of pauses at most. Each round asks for
// the state first, so a service that came up by itself or through an earlier attempt ends the
// loop. True can mean that the start was merely accepted: nothing here waits for the running
// state.
bool start_service_with_fallback(std::u16string_view name)
{
    const std::u16string service_name(name);
    uint32_t state = 0, exit_code = 0;
    bool started = false;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
        if (attempt > 0)
            win::sleep(1000);
        if (query_service_status(name, state, exit_code) &&
            (state == win::service_running || state == win::service_start_pending))
            return true;
        // State and exit code keep their previous values, 0 at first, when the query fails.
        cl::trace_format(&cl::msg_tracer, "Service status of %?: %? %? (trying manual start)\n", service_name, state,
                         exit_code);
        // The handles are opened anew in each round, so a manager or service that can't be opened
        // yet costs one attempt and not the whole call.
        win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
        if (!manager) {
            cl::trace_format(&cl::msg_tracer, "   OpenSCManager failed %?\n", win::get_last_error());
            continue;
        }
        win::sc_handle service = win::open_service_w(manager, service_name.c_str(), win::service_all_access);
        if (!service) {
            cl::trace_format(&cl::msg_tracer, "   OpenService failed %?\n", win::get_last_error());
        } else {
            started = win::start_service_w(service, 0, nullptr);
            if (!started)
                cl::trace_format(&cl::msg_tracer, "Start service %? failed %?\n", service_name, win::get_last_error());
            win::close_service_handle(service);
        }
        win::close_service_handle(manager);
    }
    trace_service_status_line(service_name);
    return started;
}

install_result uninstall_service_job(com::inetcfg_component*)
{
    unregister_wmi_class();
    const std::u16string kez = installed_dir() + u"kez.exe";
    // Without the program file the service is not looked at, and the removal of the component
    // continues with install_ok.
    if (!cl::file_exists(kez))
        return install_ok;
    uint32_t step = 0, error = 0;
    // Display name, description and type are used only when a service is created, hence the nulls
    // and the 0.
    if (!install_service(u"KorvaluneS", nullptr, nullptr, kez, 0, false, &step, &error)) {
        // A service that is still registered, step 7 with error 0, sends "kez_uninst_err~7.0-".
        send_setup_message(cl::format("kez_uninst_err~%?.%?-", step, error));
        return install_error_reboot;
    }
    return install_ok;
}

}  // namespace velkond
