// later_steps_standin.cpp: the later steps as traced no-ops (file-only
// trace lines "step <name> (not built)").
#include "demon/main/later_steps_standin.h"

#include "common/format/tformat.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"

namespace demon {

namespace {

// Gives the tray program's later steps a callable form that mostly writes one trace line, to the
// file-only tracer, and does no further work. Functions with a result return a fixed one, and the
// cancel functions for hints and advice do nothing. The update check is the exception: it arms a
// real timer, which has to be cancelled.
constexpr uint64_t update_check_period_ms = 300000;
cl::timer_handle update_check_job{nullptr};

void step(const char* name) { cl::trace_format(&cl::file_only_tracer, "step %? (not built)\n", name); }

}  // namespace

void arm_update_check()
{
    step("update_check");
    // The job fires every five minutes with an empty body; its handle is kept so that
    // cancel_update_check can remove it.
    cl::add_timer(&cl::slow_timer, &update_check_job, [] {}, update_check_period_ms, 0, true);
}

void cancel_update_check() { cl::cancel_timer(&update_check_job, true); }
void check_incompatible_software() { step("check_incompatible_software"); }
void cancel_incompatible_software_hints() {}
void cancel_calibration_advice() {}
void show_calibration_advice() { step("show_calibration_advice"); }
void count_crash_dumps() { step("count_crash_dumps"); }
void register_config_object() { step("register_config_object"); }
void revoke_config_object() { step("revoke_config_object"); }
void open_preferences() { step("open_preferences"); }

void handle_add_msg(std::u16string_view text)
{
    // Traced directly because step takes only a name and could not carry the text.
    cl::trace_format(&cl::file_only_tracer, "step handle_add_msg (not built): %?\n", text);
}

void show_user_message(std::u16string_view, std::u16string_view) { step("show_user_message"); }

main_menu_standin& main_popup_menu()
{
    static main_menu_standin menu;
    return menu;
}

int show_main_menu(gui::hwnd)
{
    step("main_menu");
    return 0;
}


bool close_hta_pages()
{
    step("close_hta_pages");
    return true;
}

}  // namespace demon
