// uninstall_thread.cpp: the uninstall thread's steps in their order, its
// reports to the progress page and its result for the finish page and the
// installation status report.
#include "installer/threads/uninstall_thread.h"

#include <deque>
#include <string>
#include <vector>

#include "common/crash/report_params.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"
#include "installer/actionlog/action_log_store.h"
#include "installer/actionlog/program_group.h"
#include "installer/actionlog/rollback.h"
#include "installer/actionlog/write_checks.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/system/sibling_products.h"
#include "installer/tasks/close_programs.h"
#include "installer/tasks/data_dir_tasks.h"
#include "installer/tasks/driver_calls.h"
#include "installer/tasks/driver_store_cleanup.h"
#include "installer/tasks/file_utils.h"
#include "installer/tasks/machine_hash.h"
#include "installer/tasks/status_report.h"
#include "installer/wizard/hang_up_page.h"
#include "installer/wizard/progress_page.h"
#include "installer/wizard/wizard_data.h"
#include "platform/gui/prop_sheet.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/time.h"

namespace setup {

namespace {

// Milliseconds for the two tries in stop_daemon(): 60 seconds for the close request, then 30 for
// the termination if the close did not succeed.
constexpr uint32_t close_daemon_ms = 60000, terminate_daemon_ms = 30000;
// The result for each way of not finishing, whether a step failed or the page gave the thread up.
// The code that tells failures apart goes through report() instead.
constexpr uint32_t failed = 0xFFFFFFFF;
constexpr char failure_banner[] = "**********     UNINSTALL FAILED     **********\n";

void trace(const char* line) { cl::trace_write(&cl::msg_tracer, line); }

// One uninstallation's reports and results; the window handles of the
// context are null in a silent run, and the reports then go nowhere.
class uninstall_run {
public:
    // The context is held by reference and must outlive the run. Its data pointer may be null, so
    // each use of it is checked.
    explicit uninstall_run(progress_context& c) : context(c), data(c.data) {}
    // Covers the early returns in run() that do not pass through end().
    ~uninstall_run()
    {
        if (cancel_event) win::close_handle(cancel_event);
    }
    // A copy would hold the same event handle and close it a second time.
    uninstall_run(const uninstall_run&) = delete;
    uninstall_run& operator=(const uninstall_run&) = delete;

    uint32_t run();

private:
    // False once the page has given this thread up: it stops then.
    bool bar(int32_t position) { return !context.page || progress_set_pos(context, position); }
    // Without a page the call is skipped and the answer is true, so a silent run goes on through
    // the steps.
    bool task(const std::u16string& text) { return !context.page || progress_set_text(context, text); }
    bool task_key(const char* key) { return task(cl::ml.get(key)); }
    void add_progress(const char* marker)
    {
        // Markers add up over the run, as in "daemon_abort-", and the whole string goes to both
        // the crash data and the status report.
        progress += marker;
        crash_mark_progress(progress);
    }
    void set_success(bool ok)
    {
        if (data && data->wizard) data->wizard->success = ok;
    }
    // Only ever sets the flag, so a restart asked for by the driver removal still stands if the
    // run fails afterwards.
    void set_reboot()
    {
        if (data && data->wizard) data->wizard->reboot_needed = true;
    }
    void report(int32_t code)
    {
        if (data && data->usage_stats) report_uninstall_status(code, progress);
    }
    // Closes the cancel event and moves the page on.
    void end()
    {
        if (cancel_event) win::close_handle(cancel_event);
        // Cleared so that the destructor does not close the handle again.
        cancel_event = nullptr;
        if (context.page)
            progress_press_button(context, settings().skip_uninst_finish ? gui::psbtn_finish : gui::psbtn_next);
    }
    // The success flag and the text are set before end() presses the page's button, because the
    // next page may show them at once. Callers return its value directly, which ends the run.
    uint32_t fail(int32_t code, std::u16string text)
    {
        trace(failure_banner);
        report(code);
        set_success(false);
        if (data) data->result_text = std::move(text);
        end();
        return failed;
    }
    bool stop_daemon();
    void collect_confirm_files(action_log& log, const std::vector<std::u16string>& ask_on_delete,
                               const std::u16string& data_dir);

    progress_context& context;
    wizard_data* data;
    win::handle cancel_event = nullptr;
    std::string progress;
};

// Asks the daemon's window to close and terminates the process only if that fails. Both count as
// success, but a termination leaves its marker in the progress string. On false, run() stops
// before the driver removal and the rollback.
bool uninstall_run::stop_daemon()
{
    const install_settings& s = settings();
    trace("Stopping daemon.\n");
    crash_mark_stage("upp-stopping_daemon");
    set_driver_events();
    if (close_process_by_wndclass(s.daemon_wnd_class, close_daemon_ms, false)) {
        trace("Daemon stopped.\n");
        return true;
    }
    trace("Stopping daemon failed. Terminating daemon.\n");
    crash_mark_stage("upp-terminating_daemon");
    if (terminate_process_by_wndclass(s.daemon_wnd_class, terminate_daemon_ms)) {
        trace("Daemon terminated.\n");
        add_progress("daemon_abort-");
        return true;
    }
    crash_mark_stage("upp-terminating_daemon_failed");
    trace("Terminating daemon failed.\n");
    return false;
}

// Fills the wizard's lists of what the user may still want deleted; nothing is deleted here. The
// first list takes the log's files, checked against ask_on_delete, and the existing per-user
// folders; the second takes the directories left over. The log must already be rolled back.
void uninstall_run::collect_confirm_files(action_log& log, const std::vector<std::u16string>& ask_on_delete,
                                          const std::u16string& data_dir)
{
    std::deque<std::u16string> confirm, unremoved_dirs;
    action_log_confirm_files(log, confirm);
    cross_check_confirm_files(ask_on_delete, confirm, data_dir);
    action_log_unremoved_dirs(log, unremoved_dirs);
    if (!data) return;
    data->confirm_first.assign(confirm.begin(), confirm.end());
    data->confirm_second.assign(unremoved_dirs.begin(), unremoved_dirs.end());
    data->confirm_delete_info = cl::ml.get("conf_del_info");
    for (const std::u16string& local : cl::user_profile_dirs()) {
        if (local.empty()) continue;
        // A profile folder D:\U and a registry product P give D:\U\Tumo\P.
        const std::u16string dir = cl::with_backslash(local) + u"Tumo\\" + settings().registry_product;
        // A missing path yields invalid_file_attributes, which has all bits set and would pass the
        // directory test alone, so it is compared first.
        const uint32_t a = win::get_file_attributes_w(dir.c_str());
        if (a != win::invalid_file_attributes && (a & win::file_attribute_directory))
            data->confirm_first.push_back(dir);
    }
}

// Runs the steps in a fixed order: daemon, driver, files, then leftovers and caches. It returns 0
// only at the end. A failed step leaves through fail(); a page that has given the thread up makes
// it return at once, with no status report and no button press.
uint32_t uninstall_run::run()
{
    const install_settings& s = settings();
    crash_mark_stage("upp");
    trace("Starting uninstall process.\n");
    // Taken before the first step that can call report().
    status_report_inputs().start_tick = win::get_tick_count();
    set_success(true);
    if (data) data->result_text.clear();
    // Opens an existing event only; the handle is null if there is none of that name, hence the
    // checks before closing.
    cancel_event = win::open_event(win::synchronize, false, s.cancel_event_name.c_str());

    // The hash is read and copied to the process-wide one now, before the later steps remove
    // registry keys.
    cl::client_hash client{cl::brand_reg_path(s.registry_product), {}};
    cl::read_client_hash(client);
    machine_hash& hash = process_machine_hash();
    hash.key_path = client.key_path;
    hash.hash = client.hash;

    crash_mark_stage("upp-close_applications_warning");
    if (data) close_application_warning(nullptr, data->warn_classes);
    cl::tracer_flush(&cl::msg_tracer);
    flush_disks();

    // With either setting the thread hangs up the connections itself; otherwise the bar goes
    // straight to 25.
    if (s.skip_uninst_hangup || s.skip_uninst_all_pages) {
        if (!bar(12) || !task_key("task_hangup")) return failed;
        crash_mark_stage("upp-hangup");
        hang_up_ras_connections();
    }
    terminate_processes_on_uninstall();

    if (!bar(25) || !task(cl::format(cl::ml.get("task_stop_daemon").c_str(), cl::ml.get("product"))))
        return failed;
    if (!stop_daemon()) return fail(status_stopping_daemon, cl::ml.get("err_uninst_daemon"));

    crash_mark_stage("upp-all_stopped");
    std::u16string install_dir;
    // The registered folder comes first; the settings' program folder is the fallback.
    if (!cl::get_install_dir(s.registry_product, install_dir)) install_dir = s.program_dir;
    if (!bar(50)) return failed;

    crash_mark_stage("upp-uninstalling_driver");
    if (!task_key("task_uninstall_driver")) return failed;
    uint32_t code = 0;
    std::u16string error_text;
    const bool removed = uninstall_driver(install_dir, code, error_text);
    // Codes 2 and 3 ask for a restart. This comes before the check of removed, so a failure with
    // code 3 also reaches the wizard with reboot_needed set.
    if (code == 2 || code == 3) set_reboot();
    if (!removed) {
        crash_mark_stage("upp-uninstalling_driver_failed");
        cl::trace_format(&cl::msg_tracer, "Error uninstalling driver. %?\n", error_text);
        return fail(status_uninstalling_driver, cl::format(u"%? %?", cl::ml.get("err_uninst_driver"), error_text));
    }
    crash_mark_stage("upp-driver_uninstalled");

    crash_mark_stage("upp-unregister");
    trace("Removing registry values.\n");
    unregister_tuhta_type();
    trace("Getting confirm delete files.\n");
    std::vector<std::u16string> ask_on_delete;
    // Read ahead of the rollback and kept for collect_confirm_files().
    read_install_list(u"ask_on_delete", ask_on_delete);

    crash_mark_stage("upp-rollback");
    if (!bar(70) || !task_key("task_delete_files")) return failed;
    // One log object serves the rollback and the later queries for files to confirm and items not
    // removed, so those must follow the rollback.
    action_log log;
    action_log_load_and_rollback(log, product_registry_key(s.registry_product, s.version) + u"\\Installer", true,
                                 true);
    const std::u16string data_dir = cl::program_data_dir(s.registry_product);
    // The names are appended without a separator, so data_dir has to end in a backslash.
    delete_dir_tree(data_dir + u"pub\\images");
    delete_dir_tree(data_dir + u"pub");

    crash_mark_stage("upp-confirm");
    trace("Checking confirm on delete files and unremoved directories.\n");
    collect_confirm_files(log, ask_on_delete, data_dir);

    crash_mark_stage("upp-unremoved");
    trace("Getting unremoved files.\n");
    std::deque<std::u16string> unremoved;
    action_log_unremoved(log, unremoved);
    std::u16string result;
    // Leftovers do not fail the run, they are only named in the result text: a.dll and b.dll give
    // the message followed by "a.dll, b.dll.".
    if (!unremoved.empty()) {
        result = cl::ml.get("ui_finish_not_removed");
        for (size_t i = 0; i < unremoved.size(); ++i) result += (i ? u", " : u"") + unremoved[i];
        result += u".";
    }

    crash_mark_stage("upp-cleanup");
    if (!bar(80) || !task_key("task_cleanup_caches")) return failed;
    trace("Removing registry keys.\n");
    // Comes after the rollback, which loads its log from below the product's version key.
    delete_old_version_keys();
    trace("Cleaning up catroot.\n");
    cleanup_catroot();
    trace("Cleaning up inf directory.\n");
    cleanup_inf_directory();
    if (enable_tumo_traffic_shaping()) {
        // The blank is needed only after a list of leftovers; otherwise the message stands alone.
        if (!result.empty()) result += u" ";
        result += cl::ml.get("finish_tumots_enabled");
    }
    // Stored before end() moves the page on.
    if (data) data->result_text = result;
    if (!bar(100)) return failed;
    end();
    trace("Uninstall process complete.\n");
    report(status_ok);
    crash_mark_stage("upp-finished");
    return 0;
}

}  // namespace

// The run lives on this stack frame, so its destructor closes the event on each way out. A null
// context gives the failure result before anything is touched.
uint32_t uninstall_progress_proc(void* context)
{
    auto* c = static_cast<progress_context*>(context);
    if (!c) return failed;
    uninstall_run run(*c);
    return run.run();
}

}  // namespace setup
