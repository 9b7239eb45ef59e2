// install_thread.cpp: the install thread's entry and the stages that
// prepare the machine before anything is recorded: flushing, the restore
// point, hang-up, the programs ended, mordat removed, the tray program
// stopped, the old version removed in an update, the driver's service
// stopped and the source decrypted.
#include "installer/threads/install_thread.h"

#include "common/file/files.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/ini/ini_file.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/path.h"
#include "common/text/convert.h"
#include "common/trace/tracer.h"
#include "demon/system/process_helpers.h"
#include "dll/install/service_status.h"
#include "installer/main/breadcrumbs.h"
#include "installer/tasks/close_programs.h"
#include "installer/tasks/driver_calls.h"
#include "installer/tasks/file_utils.h"
#include "installer/tasks/machine_hash.h"
#include "installer/tasks/restore_point.h"
#include "installer/tasks/status_report.h"
#include "installer/threads/install_run.h"
#include "installer/threads/update_uninstall.h"
#include "installer/wizard/hang_up_page.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/time.h"

namespace setup {

namespace {

// Runs the installation's work thread: install_progress_proc builds one install_run from the
// progress context, prepare_machine takes it through the stages in a fixed order, and
// install_product does the rest. The stages share that install_run, which carries the settings,
// the wizard's data, the progress tags and the cancel event. A stage that returns a code ends the
// thread with it, while std::nullopt lets the next stage run; the stages returning void cannot
// stop the installation. The tray program has to be stopped before the old version is removed,
// since its program file must then be rewritable.
constexpr uint32_t close_daemon_ms = 60000, terminate_daemon_ms = 30000, free_program_ms = 10000;
// The state of a running service.
constexpr uint32_t service_running = 4;

// Success is assumed from here on, so an ending that is not a success has to withdraw it. A
// non-empty existing_dir is all that makes the run an update.
void start(install_run& run)
{
    run.stage("ipp");
    // The slot has to exist before remove_old_version calls the old uninstaller, because
    // run.mailslot_tag() follows each of those calls.
    run.mailslot = create_setup_mailslot(setup_mailslot_name);
    run.trace("Starting installation.\n");
    status_report_inputs().start_tick = win::get_tick_count();
    run.set_success(true);
    run.data.result_text.clear();
    run.cancel_event = win::open_event(win::synchronize, false, run.s.cancel_event_name.c_str());
    run.update = !run.data.existing_dir.empty();
}

// Writes the machine hive's pending changes to disk before later stages change it. A failure costs
// a trace line and nothing else.
void flush_registry(install_run& run)
{
    run.stage("ipp-flush");
    run.bar(2);
    run.task("task_flush_registry");
    if (win::reg_flush_key(win::hkey_local_machine) != 0)
        run.trace("Flushing registry key HKEY_LOCAL_MACHINE failed.\n");
}

// Needs both the setting's permission and the wizard's choice. No result is looked at, so an
// installation goes on without a restore point.
void make_restore_point(install_run& run)
{
    if (run.s.skip_restore_point || !run.data.restore_point) return;
    run.stage("ipp-restore_point");
    run.bar(7);
    run.task("task_restore_point");
    restore_point r;
    restore_point_init(r);
    restore_point_begin(r, cl::to_multibyte(cl::cp_acp, run.s.product), &cl::msg_tracer, application_install);
    restore_point_end(r);
    restore_point_cancel(r);
}

void hang_up(install_run& run)
{
    // Both flushes stand before the early return, so they happen whether or not the connections
    // are hung up here.
    cl::tracer_flush(&cl::msg_tracer);
    flush_disks();
    // The hang-up page did it already when it was shown.
    if (!run.s.skip_inst_hangup && !run.s.skip_inst_all_pages) return;
    run.stage("ipp-hangup");
    run.bar(11);
    run.task("task_hangup");
    hang_up_ras_connections();
}

// Returns nullopt both when there is nothing to remove and when the removal worked; only a failed
// removal ends the run.
stage_result remove_mordat(install_run& run)
{
    run.stage("ipp-uninstall-mordat");
    run.bar(13);
    run.task("task_uninstall_mordat");
    if (!run.data.remove_mordat) return std::nullopt;
    std::u16string dir;
    cl::winreg_key key;
    // A missing key or value leaves dir empty, and the removal below is still called with it.
    if (!cl::winreg_open(key, u"Software\\Tumo\\mordat", win::hkey_local_machine, win::key_read) ||
        !cl::winreg_query_string(key, u"install_dir", dir))
        dir.clear();
    // The password is read before the removal, which may take the ini file with it.
    if (!dir.empty() && run.data.take_mordat_password) {
        cl::ini_file ini;
        ini.set_file(cl::program_data_dir(u"mordat") + u"global.ini", false);
        ini.get_string(u"all", u"server_password", run.data.mordat_password);
    }
    uint32_t code = 0;
    if (call_update_uninstall(dir, run.cancel_event, code, false)) return std::nullopt;
    run.trace("Update uninstalling mordat failed.\n");
    std::u16string text = cl::ml.get("err_uninst_old");
    // Code 4 means that another program holds the network configuration, so the note about the
    // lock joins the general message.
    if (code == 4) text += u"\n" + netcfg_lock_note();
    run.progress += "update_uninst_mordat-";
    return run.ending_f(status_update_uninstall, text);
}

// Works in two steps: a close request with up to 60 s to obey, then a forced end with up to 30 s.
// An unresponsive tray program can therefore hold this stage for 90 s before the installation is
// abandoned.
stage_result stop_daemon(install_run& run)
{
    run.bar(15);
    run.task_with_product("task_stop_daemon");
    run.trace("Stopping daemon.\n");
    run.stage("ipp-stopping_daemon");
    set_driver_events();
    if (close_process_by_wndclass(run.s.daemon_wnd_class, close_daemon_ms, true)) {
        run.trace("Daemon stopped.\n");
        return std::nullopt;
    }
    run.trace("Stopping daemon failed. Terminating daemon.\n");
    run.stage("ipp-terminating_daemon");
    if (terminate_process_by_wndclass(run.s.daemon_wnd_class, terminate_daemon_ms)) {
        run.trace("Daemon terminated.\n");
        // Leaves a mark in the progress string that the program did not close by itself.
        run.tag("daemon_abort-");
        return std::nullopt;
    }
    run.stage("ipp-terminating_daemon_failed");
    run.trace("Terminating daemon failed.\n");
    run.trace(install_failed_banner);
    return run.ending_f(status_stopping_daemon, cl::ml.get("err_uninst_daemon"));
}

// Ends the processes of an old program file that cannot be rewritten and
// waits for it; false when it stays locked.
bool free_old_program(install_run& run, const std::u16string& dir, std::string_view name)
{
    // The name is simply appended, so dir must end with a backslash; the caller sees to that.
    const std::u16string path = dir + cl::to_wide(std::string(name));
    // With a wait of 0 this is a single try, and a file that is already free costs no time and
    // leaves no tag.
    if (cl::recreate_file_via_temp(path, 0)) return true;
    // "kez.exe" gives the stem "kez", hence the stage "ipp-terminating_kez" and the tags
    // "term_kez-" and then "ok-" or "failed-".
    const std::string stem(name.substr(0, name.find('.')));
    run.stage("ipp-terminating_" + stem);
    run.trace(cl::format("%? is still not overwritable. Terminating it.\n", name));
    run.tag("term_" + stem + "-");
    demon::terminate_processes_with_arg(cl::to_wide(std::string(name)), u"");
    const bool ok = cl::recreate_file_via_temp(path, free_program_ms);
    run.tag(ok ? "ok-" : "failed-");
    return ok;
}

// The shared ending of a failed update: drops the saved files, chooses the message by code,
// reports if allowed and marks the run failed.
uint32_t update_failed(install_run& run, uint32_t code)
{
    remove_saved_files(run.saved);
    if (code == 4) {
        run.stage("ipp_varo_install_locked");
        run.data.result_text = cl::format(u"%? %?", cl::ml.get("err_driver_inst"), netcfg_lock_note());
    } else {
        run.data.result_text = cl::ml.get("err_uninst_old");
    }
    run.trace("Update uninstall failed.\n");
    run.trace(install_failed_banner);
    if (run.reports_allowed()) report_install_status(status_update_uninstall, run.progress, run.metadata_choice());
    run.fail();
    // stop_daemon has already ended the tray program, so the old one is started again from its own
    // folder. If that fails, it is only traced.
    if (run.s.autostart_daemon) {
        run.stage("ipp-restart_daemon");
        std::u16string error;
        if (!start_daemon(run.data.existing_dir, error)) run.trace(cl::format("Error restarting daemon. %?\n", error));
    }
    return run.leave_failed();
}

stage_result remove_old_version(install_run& run)
{
    run.stage("ipp-daemon_stopped");
    run.saved.clear();
    if (!run.update) return std::nullopt;
    wizard_data& data = run.data;
    run.stage("ipp-update_uninstall");
    run.tag(cl::format("old~v%,.2?.%?-update_install-", data.installed_version, data.installed_build));
    run.bar(20);
    run.task("task_uninstall_old");
    // Copies are taken before any uninstaller runs, as it may delete the data folder. An
    // add-ons-only run stops right after this and keeps the old version.
    update_save_files(cl::program_data_dir(run.s.registry_product), run.saved);
    if (data.addon_mode == addons_only) return std::nullopt;

    uint32_t code = 0;
    bool ok = false;
    // An equal or newer version tries update_uninstall_prev_inst first; an older one goes straight
    // to call_update_uninstall.
    if (run.s.version >= data.installed_version) {
        run.stage("ipp-update_uninstall_prev_inst");
        update_uninstall_prev_inst(code);
        run.mailslot_tag();
        ok = code == 0 || needs_restart(code);
        if (!ok) {
            // The first code is tagged before the second call overwrites it: a 5 followed by a 0
            // leaves "ret~5-old_uninst-" and later "ret~0-", apart from what the mailslot adds.
            run.tag(cl::format("ret~%?-old_uninst-", code));
            run.stage("ipp-call_update_uninstall1");
            ok = call_update_uninstall(data.existing_dir, run.cancel_event, code, false);
            run.mailslot_tag();
        }
    } else {
        run.tag("old_uninst-");
        run.stage("ipp-call_update_uninstall2");
        ok = call_update_uninstall(data.existing_dir, run.cancel_event, code, false);
        run.mailslot_tag();
    }
    if (needs_restart(code)) run.set_reboot_needed();
    run.tag(cl::format("ret~%?-", code));
    // A restart has to come first, so the run ends before the old program files are touched and
    // without the failure report of update_failed.
    if (ok && needs_restart(code)) {
        run.stage("ipp-need_reboot");
        return run.ending_n();
    }
    if (ok) {
        const std::u16string dir = cl::with_backslash(data.existing_dir);
        // The second file is not tried when the first stays locked.
        ok = free_old_program(run, dir, "kez.exe") && free_old_program(run, dir, "korvalune.exe");
    }
    // Read once, so that the branch taken and the stage name agree even if the event changes
    // meanwhile.
    const bool signalled = run.cancelled();
    if (signalled && run.s.ignore_daemon_error) {
        run.reset_cancel();
    } else if (!ok || signalled) {
        run.stage(signalled ? "ipp-user_canceled" : "ipp_update_uninstall_failed");
        return update_failed(run, code);
    }
    // Code 4 can still get here through the branch that clears the cancel, and it ends the update
    // all the same.
    if (code == 4) {
        run.stage("ipp_update_uninstall_failed");
        return update_failed(run, code);
    }
    return std::nullopt;
}

// Acts only when the query succeeds and reports a running service; otherwise the service is left
// as it is.
void stop_driver_service(install_run& run)
{
    run.stage("ipp-driver-cleanup");
    uint32_t state = 0, exit_code = 0;
    if (velkond::query_service_status(u"korvalune", state, exit_code) && state == service_running)
        velkond::stop_service_with_fallback(u"korvalune");
}

// program_dir must end with a backslash: "C:\pkg\" becomes the pattern "C:\pkg\*". An error is
// tagged and the installation goes on with the files as they are.
void decrypt_source(install_run& run)
{
    run.stage("ipp-decrypt");
    run.trace(cl::format("Decrypting all files in directory %?\n", run.s.program_dir));
    if (!decrypt_dir_files(run.s.program_dir + u"*", true)) {
        run.trace("Error decrypting files.\n");
        run.tag("decrypt_error-");
    }
}

}  // namespace

stage_result prepare_machine(install_run& run)
{
    start(run);
    flush_registry(run);
    make_restore_point(run);
    hang_up(run);
    run.stage("ipp-terminate_processes_on_uninstall");
    terminate_processes_on_uninstall();
    machine_hash& hash = process_machine_hash();
    // The key path depends on the product and is set before the reset, which works on this hash.
    hash.key_path = u"Software\\Tumo\\" + run.s.registry_product;
    machine_hash_reset(hash, run.data.usage_stats);
    // given_up is asked before each of these three stages, since each can take long. It is a
    // different question from run.cancelled(), which remove_old_version asks for itself.
    for (stage_result (*step)(install_run&) : {remove_mordat, stop_daemon, remove_old_version}) {
        if (run.given_up()) return install_failed;
        if (stage_result ended = step(run)) return ended;
    }
    stop_driver_service(run);
    decrypt_source(run);
    return std::nullopt;
}

uint32_t install_progress_proc(void* context)
{
    auto* c = static_cast<progress_context*>(context);
    // Without a context or its data no install_run can be built, so nothing is traced or reported.
    if (!c || !c->data) return install_failed;
    install_run run(*c);
    if (stage_result ended = prepare_machine(run)) return *ended;
    // The last look before install_product starts to change the machine for the new version.
    if (run.given_up()) return install_failed;
    return install_product(run);
}

}  // namespace setup
