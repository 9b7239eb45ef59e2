// install_run.cpp: the install thread's stage conventions and its endings:
// without undo, for a restart first, with undo through the action log, and
// the rules after a failed driver installation or start of the tray program.
#include "installer/threads/install_run.h"

#include "common/format/format.h"
#include "common/lang/ml.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"
#include "installer/actionlog/program_group.h"
#include "installer/actionlog/rollback.h"
#include "installer/main/breadcrumbs.h"
#include "installer/tasks/driver_calls.h"
#include "installer/tasks/status_report.h"
#include "installer/tasks/system_texts.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

namespace setup {

namespace {

std::u16string lang(const char* key) { return cl::ml.get(key); }

// The caption of the thread's questions: the wizard's name with the product.
std::u16string question_caption() { return cl::format(lang("install_wizard_name").c_str(), lang("product")); }

int32_t ask(const char* key)
{
    return gui::message_box_w(nullptr, lang(key).c_str(), question_caption().c_str(),
                              gui::mb_yesno | gui::mb_iconquestion);
}

}  // namespace

install_run::install_run(progress_context& c) : context(c), data(*c.data), s(settings()) {}

install_run::~install_run()
{
    close_cancel_event();
    if (mailslot && mailslot != win::invalid_handle_value) win::close_handle(mailslot);
}

// The log is on disk at each step's start and after each of its lines, so
// that a setup ended from outside leaves a log as far as it got: the file
// trace otherwise writes its lines out only now and then.
void install_run::stage(std::string_view mark)
{
    cl::tracer_flush(&cl::msg_tracer);
    crash_mark_stage(mark);
}

void install_run::bar(int32_t percent) { progress_set_pos(context, percent); }

void install_run::task(const char* key) { progress_set_text(context, lang(key)); }

void install_run::task_with_product(const char* key)
{
    progress_set_text(context, cl::format(lang(key).c_str(), lang("product")));
}

void install_run::trace(std::string_view line)
{
    cl::trace_write(&cl::msg_tracer, line);
    cl::tracer_flush(&cl::msg_tracer);
}

void install_run::tag(std::string_view marker)
{
    progress += marker;
    crash_mark_progress(progress);
}

void install_run::mailslot_tag() { tag(read_mailslot_text(mailslot)); }

bool install_run::given_up() const { return progress_given_up(context); }

std::u16string install_run::in_inst(std::u16string_view name) const
{
    return cl::with_backslash(data.install_dir) + std::u16string(name);
}

void install_run::set_success(bool value)
{
    if (data.wizard) data.wizard->success = value;
}

void install_run::set_reboot_needed()
{
    if (data.wizard) data.wizard->reboot_needed = true;
}

bool install_run::cancelled()
{
    return cancel_event && win::wait_for_single_object(cancel_event, 0) == win::wait_object_0;
}

void install_run::reset_cancel()
{
    if (cancel_event) win::reset_event(cancel_event);
}

void install_run::close_cancel_event()
{
    if (!cancel_event) return;
    win::close_handle(cancel_event);
    cancel_event = nullptr;
}

void install_run::press(uint32_t button)
{
    if (context.page) progress_press_button(context, button);
}

uint32_t install_run::leave_failed()
{
    close_cancel_event();
    press(s.skip_inst_finish ? gui::psbtn_finish : gui::psbtn_next);
    return install_failed;
}

std::u16string install_run::saved_log_key() const
{
    return product_registry_key(s.registry_product, s.version) + u"\\Installer";
}

void install_run::save_action_log()
{
    action_log_save(log, saved_log_key());
}

uint32_t install_run::ending_f(int32_t report_code, std::u16string result_text)
{
    data.result_text = std::move(result_text);
    if (reports_allowed()) report_install_status(report_code, progress, metadata_choice());
    fail();
    return leave_failed();
}

uint32_t install_run::ending_n()
{
    remove_saved_files(saved);
    trace("**********     INSTALL NEEDS REBOOT TO CONTINUE     **********\n");
    fail();
    data.result_text = lang("finish_uninst_driver_reboot");
    return leave_failed();
}

uint32_t install_run::ending_r(int32_t report_code)
{
    trace(install_failed_banner);
    if (reports_allowed())
        do_report_installation_status(report_code, log.last_error, log.last_error_message, progress,
                                      metadata_choice(), true);
    remove_saved_files(saved);
    data.result_text = log.last_error_message;
    fail();
    rollback();
    return leave_failed();
}

void install_run::rollback()
{
    action_log_rollback(log, true, update);
}

stage_result install_run::driver_failure(uint32_t code, const std::u16string& error_text)
{
    stage("ipp-install_driver_failed");
    tag(read_mailslot_text(mailslot) + cl::format("install~%?-", code));
    if (needs_restart(code)) set_reboot_needed();
    data.result_text = cl::format(u"%? %?", lang("err_driver_inst"), error_text);
    // The library gives a text only for a locked configuration: the log
    // names what the code means and where the library wrote why.
    const std::u16string reason =
        error_text.empty() ? cl::format(u"%? (%?)", driver_result_text(code), driver_log_file()) : error_text;
    trace(cl::format("Error installing driver. %?\n", reason));
    fail();
    const bool user_cancelled = cancelled();
    if (s.ignore_daemon_error) {
        without_driver = true;
        return std::nullopt;
    }
    if (code == 3) {
        close_cancel_event();
        // Files, values and links stay until the restart: the saved log lets
        // the uninstaller remove them later.
        stage("ipp-save_action_log");
        save_action_log();
        if (ask("query_inst_reboot") == gui::idyes) {
            system_reboot();
            press(gui::psbtn_finish);
            return install_failed;
        }
        return leave_failed();
    }
    if (!user_cancelled && code != 4 && ask("query_driver_err_abort") == gui::idno) {
        without_driver = true;
        return std::nullopt;
    }

    // A locked configuration or a cancel leaves the driver alone.
    return abandon(status_installing_driver, "ipp-idf", !user_cancelled && code != 4);
}

stage_result install_run::daemon_failure(const std::u16string& error_text)
{
    stage("ipp-starting_daemon_failed");
    tag("daemon_start_err-");
    const std::u16string start_error = cl::format(lang("err_daemon_start").c_str(), lang("product"));
    data.result_text = cl::format(u"%? %?", start_error, error_text);
    trace(cl::format("Error starting daemon. %?\n", error_text));
    fail();
    if (s.ignore_daemon_error) return std::nullopt;

    return abandon(status_starting_daemon, "ipp-sdf", true);
}

uint32_t install_run::abandon(int32_t report_code, std::string_view stage_prefix, bool remove_driver)
{
    trace(install_failed_banner);
    if (reports_allowed()) report_install_status(report_code, progress, metadata_choice());
    const std::string prefix(stage_prefix);
    if (remove_driver) {
        stage(prefix + "_uninstalling_driver");
        uint32_t uninstall_code = 0;
        std::u16string ignored;
        uninstall_driver(data.install_dir, uninstall_code, ignored);
        if (needs_restart(uninstall_code)) set_reboot_needed();
    }
    stage(prefix + "_rollback");
    rollback();
    if (!update) unregister_tuhta_type();
    return leave_failed();
}

}  // namespace setup
