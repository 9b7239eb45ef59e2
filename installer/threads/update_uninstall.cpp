// update_uninstall.cpp: both sides of the update uninstall: the old setup's
// removal of its own installation, and the new setup's start of the old
// setup with its wait, its cancel and the clean-up after it.
#include "installer/threads/update_uninstall.h"

#include <deque>
#include <string>

#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"
#include "demon/system/process_helpers.h"
#include "installer/actionlog/action_log_store.h"
#include "installer/actionlog/rollback.h"
#include "installer/actionlog/write_checks.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/command_line.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/close_programs.h"
#include "installer/tasks/data_dir_tasks.h"
#include "installer/tasks/driver_calls.h"
#include "installer/tasks/driver_store_cleanup.h"
#include "installer/tasks/existing_install.h"
#include "platform/win32/file/file.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

namespace {

// Removes an installed version during an update, from the side of each of the two processes
// involved. In the old setup, update_uninstall ends the programs, removes the driver, checks for
// locked files and only then rolls back the action log. In the new setup, call_update_uninstall
// starts that program, waits for it and turns its exit code into a yes or no. The exit code is all
// that comes back, so its values must stay the same: an old setup already on disk keeps the ones
// it was built with.
constexpr uint32_t close_daemon_ms = 60000, terminate_daemon_ms = 30000, program_file_wait_ms = 10000,
                   old_setup_file_wait_ms = 30000;
// GetExitCodeProcess gives this value for a process that has not ended yet. That can happen after
// a cancel, because TerminateProcess returns without waiting for the end.
constexpr uint32_t still_active = 259;
constexpr char failure_banner[] = "**********     UPDATE UNINSTALL FAILED     **********\n";

void trace(const char* line) { cl::trace_write(&cl::msg_tracer, line); }

std::u16string last_error_text() { return cl::system_error_text(win::get_last_error()); }

// The tray program asked to close, else ended; false when it still runs.
bool stop_daemon()
{
    const install_settings& s = settings();
    trace("Stopping daemon.\n");
    crash_mark_stage("update_uninstall-set_driver_events");
    set_driver_events();
    // Asking comes first, with a limit of 60 s, so that the program can end by itself; force
    // follows only when that fails, with a limit of 30 s.
    if (close_process_by_wndclass(s.daemon_wnd_class, close_daemon_ms, true)) {
        trace("Daemon stopped.\n");
        return true;
    }
    trace("Stopping daemon failed. Terminating daemon.\n");
    crash_mark_stage("update_uninstall-terminating_daemon");
    if (terminate_process_by_wndclass(s.daemon_wnd_class, terminate_daemon_ms)) {
        trace("Daemon terminated.\n");
        return true;
    }
    trace("Terminating daemon failed.\n");
    trace(failure_banner);
    return false;
}

// The programs of the installation that still run are ended, so that their
// files can be replaced; the outcome is not needed.
void free_program_files(const std::u16string& program_dir)
{
    crash_mark_stage("update_uninstall-terminating_processes");
    for (const char16_t* name : {u"kez.exe", u"korvalune.exe"}) {
        // The name is appended without a separator, so program_dir must end with a backslash.
        const std::u16string path = program_dir + name;
        // A try with no waiting time shows whether the file is already free. Only when it fails
        // are the processes ended and the try repeated for up to 10 s.
        if (cl::recreate_file_via_temp(path, 0)) continue;
        demon::terminate_processes_with_arg(name, u"");
        cl::recreate_file_via_temp(path, program_file_wait_ms);
    }
}

// Any other code counts as removed: 0 and 2 pass, and so does a value with no name here, such as
// 5.
bool failed_code(uint32_t code)
{
    return code == update_uninstall_failed || code == update_uninstall_locked || code == still_active;
}

}  // namespace

// The two early returns, 1 for a tray program that still runs and 4 for a locked driver removal,
// come before the action log is touched, so the recorded files and keys are still in place then.
uint32_t update_uninstall()
{
    const install_settings& s = settings();
    crash_mark_stage("update_uninstall");
    terminate_processes_on_uninstall();
    if (!stop_daemon()) return update_uninstall_failed;

    crash_mark_stage("update_uninstall-uninstalling_driver");
    trace("Uninstalling driver.\n");
    uint32_t driver_code = 0;
    std::u16string error_text;
    uninstall_driver(s.program_dir, driver_code, error_text);
    // Only the locked code ends the work here. Every other driver code is kept for the return
    // value, and the removal goes on.
    if (driver_code == update_uninstall_locked) return update_uninstall_locked;
    trace("Trying to continue.\n");

    free_program_files(s.program_dir);

    action_log log;
    std::deque<std::u16string> locked;
    const std::u16string key = product_registry_key(s.registry_product, s.version) + u"\\Installer";
    // This is the last point at which the removal can still be given up, as the rollback below
    // undoes the log. It takes both a true result and at least one entry in the list to stop.
    if (check_uninstall_write_permissions(log, key, locked) && !locked.empty()) {
        crash_mark_stage("update_uninstall-files_locked");
        trace(failure_banner);
        // The old installation stays: its driver must work again.
        uint32_t code = 0;
        std::u16string user_text;
        install_driver(s.program_dir, !cmdline_flags().win10, code, user_text);
        return update_uninstall_failed;
    }

    crash_mark_stage("update_uninstall-rollback");
    action_log_load_and_rollback(log, key, false, false);
    // The rollback is handed the registry key of this version's log, so the version keys may go
    // only after it.
    delete_old_version_keys();
    cleanup_catroot();
    cleanup_inf_directory();
    crash_mark_stage("update_uninstall-finished");
    // Driver codes 2 and 3 are both reported as 2; any other code that gets this far, such as 1,
    // is reported as 0.
    return driver_code == 2 || driver_code == 3 ? update_uninstall_removed_restart : update_uninstall_removed;
}

bool call_update_uninstall(std::u16string_view dir, win::handle cancel_event, uint32_t& code, bool no_fallback)
{
    crash_mark_func("call_update_uninstall");
    code = 0;
    const std::u16string program = cl::with_backslash(dir) + own_exe_name();
    // Without the quotes the started program would split its own path at the blank: "C:\A B\x.exe"
    // would reach it as "C:\A" and "B\x.exe". The string is not const because CreateProcessW may
    // write into the command line.
    std::u16string command =
        (program.find(u' ') != std::u16string::npos ? u"\"" + program + u"\"" : program) + u" -updateuninstall";
    cl::trace_format(&cl::msg_tracer, "Calling %s\n", command);
    cl::tracer_flush(&cl::msg_tracer);

    const std::u16string working_dir(dir);
    win::startupinfo_w startup{};
    startup.cb = sizeof startup;
    win::process_information info{};
    if (!win::create_process_w(program.c_str(), command.data(), nullptr, nullptr, false, 0, nullptr,
                               working_dir.c_str(), &startup, &info)) {
        cl::trace_format(&cl::msg_tracer, "CreateProcess failed: %?\n", last_error_text());
        if (no_fallback) return false;
        // With the fallback only code 4 gives false; failed_code is not asked, so the caller has
        // to look at code for any other result.
        update_uninstall_prev_inst(code);
        if (code != update_uninstall_locked) return true;
        cl::trace_format(&cl::msg_tracer, "Network components were locked by: %?\n", get_netcfg_write_lock_holder());
        return false;
    }
    win::close_handle(info.thread);
    trace("Waiting for old installer process termination.\n");
    // The cancel event stands first because the wait reports the lowest signalled index: when both
    // are signalled, the cancel wins.
    const win::handle both[] = {cancel_event, info.process};
    const uint32_t woke = cancel_event ? win::wait_for_multiple_objects(2, both, false, win::infinite)
                                       : win::wait_for_single_object(info.process, win::infinite);
    // The single wait also returns wait_object_0, there for the ended process, so the event handle
    // has to be tested as well.
    if (cancel_event && woke == win::wait_object_0) {
        trace("Cancel signal received. Terminating update uninstallation with exit code 1.\n");
        // Exit code 1 equals update_uninstall_failed, so a cancelled run ends in the false return
        // below.
        if (!win::terminate_process(info.process, 1))
            cl::trace_format(&cl::msg_tracer, "Process termination failed (%?).\n", last_error_text());
    }
    const bool read = win::get_exit_code_process(info.process, &code);
    if (!read) code = 0;
    win::close_handle(info.process);

    // The program file can stay in use for a moment after its process has ended. A timeout is only
    // traced.
    trace(cl::recreate_file_via_temp(program, old_setup_file_wait_ms)
              ? "Old installer process has shut down and file is writable.\n"
              : "Timed out waiting for write access to old installer file after process shutdown.\n");
    if (read) {
        cl::trace_format(&cl::msg_tracer, "Old installer process returned %u.\n", code);
        if (failed_code(code)) return false;
    }
    // The file goes before the folder, since RemoveDirectory takes only an empty one. A failure of
    // either is traced and does not change the result.
    if (!cl::delete_file_force(program))
        cl::trace_format(&cl::msg_tracer, "Deleting file %? failed (%?).\n", program, last_error_text());
    const std::u16string folder = cl::without_backslash(dir);
    if (!win::remove_directory_w(folder.c_str()))
        cl::trace_format(&cl::msg_tracer, "Removing directory %? failed (%?).\n", folder, last_error_text());
    return true;
}

}  // namespace setup
