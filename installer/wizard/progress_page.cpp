// progress_page.cpp: the progress page: the work thread started on
// activation, the hint after 30 seconds, and the cancel that signals the
// thread, waits 10 seconds for it and then gives it up.
#include "installer/wizard/progress_page.h"

#include <string>

#include "common/crash/crash_handler.h"
#include "common/errtext/error_text.h"
#include "common/format/format.h"
#include "common/lang/ml.h"
#include "common/trace/tracer.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/exterior_pages.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/win32/crash/message_box.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

namespace {

// Runs the wizard's work in a thread of its own while the page shows its progress.
// setup_progress_page puts the wizard data and the thread routine into the shared context;
// dp_progress then keeps the context in the page, and activation creates the cancel event and the
// thread. The thread reports through the progress_ functions, which refuse a thread that has been
// given up. Leaving the page moves the thread's handle to left_thread, and end_work_thread must
// run at the end to wait for it and close it.
constexpr uintptr_t hint_timer = 1;
constexpr uint32_t hint_delay_ms = 30000;
constexpr uint32_t cancel_wait_ms = 10000;

// This page keeps a progress_context in its user slot, not the wizard_data that the option pages
// store there, so page_data must not be used on it. Null until WM_INITDIALOG has stored it.
progress_context* context_of(gui::hwnd page)
{
    return reinterpret_cast<progress_context*>(gui::get_window_long_ptr_w(page, gui::dwlp_user));
}

void trace(const std::string& line) { cl::trace_write(&cl::msg_tracer, line); }

void show(gui::hwnd page, std::initializer_list<int32_t> ids, bool visible)
{
    for (int32_t id : ids) gui::show_window(gui::get_dlg_item(page, id), visible ? gui::sw_show : gui::sw_hide);
}

// Writes to the controls without asking progress_given_up, because it serves the cancel path on
// the window's own thread, which must still show its state after the work thread was given up.
void set_task(progress_context& c, const char* key, int32_t position)
{
    gui::send_message_w(c.progress_bar, gui::pbm_setpos, gui::wparam(position), 0);
    gui::set_window_text_w(c.task_text, cl::ml.get(key).c_str());
}

// The progress page counts as first when every page before it is skipped.
bool progress_is_first(int32_t type)
{
    const install_settings& s = settings();
    if (type == 0) return s.skip_inst_welcome && s.skip_inst_license && s.skip_inst_directory && s.skip_inst_hangup;
    if (type == 1) return s.skip_uninst_welcome && s.skip_uninst_hangup;
    return false;
}

// The forced end: the thread cannot be ended while it runs its code, so it
// is given up: its reports are dropped from now on and it stops at the next.
void force_end(progress_context& c)
{
    trace("Terminating thread.\n");
    bool ended = c.thread && win::terminate_thread(c.thread, 1);
    // A platform that cannot end threads reports error_not_supported. Storing the id then makes
    // progress_given_up true for that thread, and the case counts as ended. The id is stored
    // before the final text is set, so later reports do not replace it.
    if (!ended && c.thread && win::get_last_error() == win::error_not_supported) {
        c.given_up_thread.store(c.thread_id);
        ended = true;
    }
    if (ended)
        cl::crash_ignore_rpcrt4();
    else
        trace(cl::format("Terminating thread failed (%?).\n", cl::system_error_text(win::get_last_error())));
    show(c.page, {id_page_icon, id_hint_icon, id_hint_text, id_wait_text}, false);
    set_task(c, "task_canceled", 100);
    // Next is the way out of the page after a forced end, as no report from the thread will press
    // it any more.
    gui::post_message_w(gui::get_parent(c.page), gui::psm_setwizbuttons, 0, gui::pswizb_next);
}

// Asks the user, then signals the thread and gives it cancel_wait_ms to finish. With
// ignore_daemon_error set it only signals: the page goes on running, and cancel_pending is cleared
// so that Cancel can be used again.
intptr_t query_cancel(gui::hwnd page, progress_context& c)
{
    crash_mark_dlg("dp_progress-QUERYCANCEL");
    const gui::hwnd sheet = gui::get_parent(page);
    if (!c.cancel_pending) {
        std::u16string title = gui::window_text(sheet).substr(0, 255);
        if (title.empty()) title = cl::ml.get("product").substr(0, 255);
        const int32_t answer = gui::message_box_w(sheet, cl::ml.get("query_drv_inst_cancel").c_str(), title.c_str(),
                                                  win::mb_yesno | gui::mb_iconquestion);
        // Messages are still handled while the question is open, so the work may finish and the
        // wizard move on before the answer. A yes counts only if this page is still showing.
        if (answer == win::idyes && gui::is_window_visible(page)) {
            trace("User canceled operation.\n");
            c.cancel_pending = true;
            const bool ignore = settings().ignore_daemon_error;
            if (!ignore) {
                gui::kill_timer(page, hint_timer);
                set_task(c, "task_cancel", 90);
            }
            bool waited = false;
            if (c.cancel_event) {
                win::set_event(c.cancel_event);
                if (ignore) {
                    c.cancel_pending = false;
                    waited = true;   // nothing more: the page stays running
                } else {
                    // True only if the thread ended by itself in time: one that stops after 3
                    // seconds is not forced, one still running after 10 goes to force_end.
                    waited = win::wait_for_single_object(c.thread, cancel_wait_ms) == win::wait_object_0;
                }
            }
            if (!waited) force_end(c);
            if (!ignore) {
                // The operation counts as failed however the thread ended, and dp_tcp_settings
                // later passes its page over because of it.
                if (c.data && c.data->wizard) c.data->wizard->success = false;
                if (c.data) c.data->result_text = cl::ml.get("err_cancel");
            } else {
                c.cancel_pending = false;
            }
        }
    }
    // The page never lets the sheet close through Cancel.
    gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, 1);
    return 1;
}

}  // namespace

// Fills in the context before the page exists, since dp_progress reads it from WM_INITDIALOG on;
// the context must therefore outlive the sheet. Type 0 selects the install texts, any other type
// the uninstall texts.
bool setup_progress_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                         cl::proppage_template& t, progress_context& context, win::thread_start_routine thread_proc)
{
    crash_mark_func("setup_progress_page");
    t.init();
    t.set_size(interior_cx, interior_cy);
    t.set_title(caption ? caption : u"");
    t.add_static(style_text, 22, 1, 273, 10, id_task_text, u"");
    t.add_progress_bar(0x10000000, 22, 11, 273, 14, id_progress_bar);
    t.add_image(style_icon, 134, 46, 48, 48, id_page_icon, 0);
    t.add_image(style_hidden_icon, 22, 101, 16, 16, id_hint_icon, 0);
    t.add_static(style_hidden_text, 38, 101, 257, 24, id_hint_text, cl::ml.get("progress_driver_wait"));
    t.add_static(style_text, 22, 135, 273, 8, id_wait_text,
                 cl::ml.get(data.type == 0 ? "progress_inst_wait" : "progress_uninst_wait"));
    context.data = &data;
    context.thread_proc = thread_proc;
    const std::u16string header = cl::ml.get(data.type == 0 ? "progress_inst_header" : "progress_uninst_header");
    const std::u16string subheader =
        cl::ml.get(data.type == 0 ? "progress_inst_subheader" : "progress_uninst_subheader");
    return wizard.add_interior_page(t, dp_progress, reinterpret_cast<gui::lparam>(&context), header.c_str(),
                                    subheader.c_str());
}

intptr_t dp_progress(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l)
{
    progress_context* c = context_of(page);
    switch (message) {
    case gui::wm_initdialog: {
        crash_mark_dlg("dp_progress-INIT");
        const auto* description = reinterpret_cast<const gui::prop_sheet_page_w*>(l);
        if (!description) return 1;
        gui::set_window_long_ptr_w(page, gui::dwlp_user, description->param);
        // Read again because the value fetched at the top of the procedure dates from before the
        // pointer was stored.
        c = context_of(page);
        if (!c) return 1;
        c->page = page;
        // The handles are kept so that the reporting functions can reach the controls from the
        // context alone.
        c->progress_bar = gui::get_dlg_item(page, id_progress_bar);
        c->task_text = gui::get_dlg_item(page, id_task_text);
        gui::send_message_w(gui::get_dlg_item(page, id_page_icon), gui::stm_setimage, gui::image_icon,
                            reinterpret_cast<gui::lparam>(c->icon));
        gui::send_message_w(gui::get_dlg_item(page, id_hint_icon), gui::stm_setimage, gui::image_icon,
                            reinterpret_cast<gui::lparam>(process_user32_icons().small[3]));
        center_icon_in_page(gui::get_dlg_item(page, id_page_icon), page);
        if (c->data && progress_is_first(c->data->type)) center_window(nullptr, gui::get_parent(page));
        return 1;
    }
    case gui::wm_timer:
        if (w != hint_timer || !c) return 0;
        if (!c->hint_shown) {
            show(page, {id_hint_icon, id_hint_text}, true);
            gui::message_beep(gui::mb_iconinformation);
            c->hint_shown = true;
        }
        // A window timer repeats until it is killed, so this makes the hint a single event.
        gui::kill_timer(page, hint_timer);
        return 0;
    case gui::wm_notify: {
        const auto* h = reinterpret_cast<const gui::nmhdr*>(l);
        if (!h || !c) return 0;
        switch (h->code) {
        case gui::psn_setactive: {
            crash_mark_dlg("dp_progress-SETACTIVE");
            if (c->data) c->data->current_page = 8;
            // No button flags: Back and Next stay disabled while the thread works.
            gui::post_message_w(gui::get_parent(page), gui::psm_setwizbuttons, 0, 0);
            show(page, {id_hint_icon, id_hint_text}, false);
            c->hint_shown = false;
            // A manual-reset event that starts unsignalled: once set it stays set, so the thread
            // sees the cancel however often it checks. It is created before the thread, which can
            // then rely on finding it in the context.
            c->cancel_event = win::create_event(nullptr, true, false, settings().cancel_event_name.c_str());
            c->thread = win::create_thread(nullptr, 0, c->thread_proc, c, 0, &c->thread_id);
            gui::set_timer(page, hint_timer, hint_delay_ms);
            gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, 0);
            return 1;
        }
        case gui::psn_querycancel: return query_cancel(page, *c);
        case gui::psn_killactive:
            crash_mark_dlg("dp_progress-KILLACTIVE");
            // Not waited for here; the wizard's end waits for it.
            if (c->left_thread) win::close_handle(c->left_thread);
            // The handle changes its field instead of being closed, so end_work_thread can still
            // wait for the thread after the page is gone.
            c->left_thread = c->thread;
            c->thread = nullptr;
            gui::kill_timer(page, hint_timer);
            if (c->cancel_event) {
                win::close_handle(c->cancel_event);
                c->cancel_event = nullptr;
            }
            gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, 0);
            return 1;
        default: return 0;
        }
    }
    default: return 0;
    }
}

// Centres the icon across the page and keeps its height. The control is first parked, hidden, at
// client position 0,0, so that its screen position shows where the client area starts. In a
// borderless page 500 wide, a 48 wide icon gets x = 250 - 24 = 226; with its top at 300 on screen
// and the client area starting at 220, y is 80.
bool center_icon_in_page(gui::hwnd control, gui::hwnd page)
{
    gui::rect p, client, r, origin;
    if (!gui::get_window_rect(page, &p) || !gui::get_client_rect(page, &client) || !gui::get_window_rect(control, &r))
        return false;
    if (!gui::set_window_pos(control, gui::hwnd_top, 0, 0, 1, 1, gui::swp_nozorder | gui::swp_hidewindow))
        return false;
    gui::get_window_rect(control, &origin);
    const int32_t w = r.right - r.left, h = r.bottom - r.top;
    const int32_t x = client.right / 2 - w / 2 + (origin.left - p.left);
    const int32_t y = r.top - origin.top;
    return gui::set_window_pos(control, gui::hwnd_top, x, y, w, h, gui::swp_nozorder | gui::swp_showwindow);
}

// True only when called on the thread that was given up; 0 means that none was. The window's own
// thread gets false and may go on updating the page.
bool progress_given_up(const progress_context& c)
{
    const uint32_t given_up = c.given_up_thread.load();
    return given_up != 0 && given_up == win::get_current_thread_id();
}

// False tells the work thread that its report was dropped and that it should stop.
bool progress_set_pos(progress_context& c, int32_t position)
{
    if (progress_given_up(c)) return false;
    gui::send_message_w(c.progress_bar, gui::pbm_setpos, gui::wparam(position), 0);
    return true;
}

bool progress_set_text(progress_context& c, std::u16string_view text)
{
    if (progress_given_up(c)) return false;
    // A view need not end in a null character, which the window call requires, so the text is
    // copied first.
    const std::u16string copy(text);
    gui::set_window_text_w(c.task_text, copy.c_str());
    return true;
}

// Posted, so the work thread does not wait for the page change it asks for.
bool progress_press_button(progress_context& c, uint32_t button)
{
    if (progress_given_up(c)) return false;
    gui::post_message_w(gui::get_parent(c.page), gui::psm_pressbutton, button, 0);
    return true;
}

// Waits without limit for the current thread and the one left behind, unless one was given up, in
// which case the handles are just closed. True means that the thread may still be running and
// using the context, so the context must then stay alive.
bool end_work_thread(progress_context& c)
{
    const bool given_up = c.given_up_thread.load() != 0;
    for (win::handle* h : {&c.thread, &c.left_thread}) {
        if (!*h) continue;
        if (!given_up) win::wait_for_single_object(*h, win::infinite);
        win::close_handle(*h);
        *h = nullptr;
    }
    return given_up;
}

}  // namespace setup
