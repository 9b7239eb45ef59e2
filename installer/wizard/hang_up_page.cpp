// hang_up_page.cpp: the hang-up page: it passes itself over unless a dial-up
// connection is up, then watches the connections every 250 ms; and the
// hang-up with its wait for each connection to close.
#include "installer/wizard/hang_up_page.h"

#include <string>

#include "common/format/format.h"
#include "common/lang/ml.h"
#include "common/text/utf8.h"
#include "common/trace/tracer.h"
#include "demon/system/ras_calls.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/wizard/exterior_pages.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"

namespace setup {

namespace {

// Shows the user a live dial-up connection and offers to end it. On activation the page lists the
// connections: with none it presses Next for the user, otherwise it shows the online view and
// starts a timer. Each tick lists them again and switches view only when the state differs from
// connection_active, which is shared by the activation and timer paths. The button calls
// hang_up_ras_connections, which needs no page and can also run on its own.
constexpr uintptr_t watch_timer = 1;
constexpr uint32_t watch_period_ms = 250;
// Values of wizard_data::current_page. on_set_active compares them to tell whether the user came
// forward from the directory page or back from a later one.
constexpr int32_t page_number = 7, directory_page_number = 5;
// The status call's answer once a connection has closed completely and its handle is no longer
// valid; wait_until_closed treats it as the normal end.
constexpr uint32_t error_invalid_handle = 6;
// A connection that reports itself as still there for this long is no
// longer waited for, so that it cannot hang the page or a work thread.
constexpr uint32_t close_wait_limit_ms = 30000;
constexpr uint32_t status_failure_pause_ms = 3000;

// Whether the page last saw a connection; touched only on the wizard's
// window thread.
bool connection_active = false;

void trace(const std::string& line) { cl::trace_write(&cl::msg_tracer, line); }

wizard_data* data_of(gui::hwnd page)
{
    return reinterpret_cast<wizard_data*>(gui::get_window_long_ptr_w(page, gui::dwlp_user));
}

// Decides whether this page has to centre the sheet and leave Back disabled. With type 0, the
// welcome and directory pages skipped but the license page shown, the result is false and Back
// stays available. Types other than 0 and 1 give false.
bool is_first_page(const wizard_data& data)
{
    const install_settings& s = settings();
    if (data.type == 0) return s.skip_inst_welcome && s.skip_inst_license && s.skip_inst_directory;
    if (data.type == 1) return s.skip_uninst_welcome;
    return false;
}

void show(gui::hwnd page, int32_t id, bool visible)
{
    gui::show_window(gui::get_dlg_item(page, id), visible ? gui::sw_show : gui::sw_hide);
}

void set_buttons(gui::hwnd page, uint32_t buttons)
{
    gui::post_message_w(gui::get_parent(page), gui::psm_setwizbuttons, 0, gui::lparam(buttons));
}

// Posted so that the page change starts after the current notification or timer message has been
// handled, not in the middle of it.
void press(gui::hwnd page, uint32_t button)
{
    gui::post_message_w(gui::get_parent(page), gui::psm_pressbutton, button, 0);
}

// connections must not be empty, as its front element is read; both callers check this first.
// Setting the flag here keeps the next timer tick from reporting the same connection again.
void found(gui::hwnd page, const wizard_data& data, const demon::ras_connection_list& connections)
{
    connection_active = true;
    trace(cl::format("Found active online connection %?.\n", cl::to_utf8(connections.front().name)));
    hang_up_page_show_state(page, data, connections);
}

void on_timer(gui::hwnd page, const wizard_data& data)
{
    demon::ras_connection_list connections;
    // If the connections cannot be listed there is nothing to watch, so the wizard moves on and
    // does not hold the user here.
    if (!demon::_dial_menu::list_ras_connections(connections)) press(page, gui::psbtn_next);
    // Acts on a change only. While the state stays the same, a tick leaves the controls alone,
    // which avoids redrawing them four times a second.
    if (connections.empty() && connection_active) {
        connection_active = false;
        trace("Connection no longer active.\n");
        hang_up_page_show_offline(page, data);
    } else if (!connections.empty() && !connection_active) {
        found(page, data, connections);
    }
}

void on_set_active(gui::hwnd page, wizard_data& data)
{
    crash_mark_dlg("dp_hang_up-SETACTIVE");
    // With type 0, a current_page of 5 means the user came forward and the page goes on; any other
    // value sends the wizard back. Without this, Back from a later page would land here and, with
    // no connection up, be answered with Next at once.
    if (data.type == 0 && data.current_page != directory_page_number) {
        // Reached by Back from a later page: pass over backwards.
        data.current_page = page_number;
        press(page, gui::psbtn_back);
        return;
    }
    data.current_page = page_number;
    demon::ras_connection_list connections;
    if (demon::_dial_menu::list_ras_connections(connections) && !connections.empty()) {
        found(page, data, connections);
        // The timer runs only while the page is really shown; psn_killactive stops it again.
        gui::set_timer(page, watch_timer, watch_period_ms);
    } else {
        // Reached with no connection and also when the listing fails: in both cases the page is
        // passed over.
        press(page, gui::psbtn_next);
    }
}

// Asks until the connection is gone, another answer comes (then a pause),
// or the limit has passed.
void wait_until_closed(void* handle)
{
    const uint32_t start = win::get_tick_count();
    for (;;) {
        demon::ras_conn_status_w status;
        const uint32_t result = demon::ras_get_connect_status(handle, &status);
        if (result == error_invalid_handle) return;
        // Any other error says nothing about the connection, so a fixed pause replaces the
        // polling.
        if (result != 0) {
            win::sleep(status_failure_pause_ms);
            return;
        }
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 0x200, or 512 ms.
        if (win::get_tick_count() - start >= close_wait_limit_ms) return;
        win::sleep(0);
    }
}

}  // namespace

// The address of data becomes the page parameter that dp_hang_up reads on every message, so data
// has to live as long as the sheet. The template starts in the online view, with the offline line
// hidden and the connection line empty until hang_up_page_show_state fills it.
bool setup_hang_up_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                        cl::proppage_template& t)
{
    crash_mark_func("setup_hang_up_page");
    t.init();
    t.set_size(interior_cx, interior_cy);
    t.set_title(caption ? caption : u"");
    t.add_static(style_text, 22, 1, 273, 15, id_hangup_online, cl::ml.get("hangup_online"));
    t.add_static(style_hidden_text, 22, 1, 273, 15, id_hangup_offline, cl::ml.get("hangup_offline"));
    t.add_static(style_text, 32, 16, 263, 15, id_hangup_connection, u"");
    t.add_button(style_push_button, 32, 31, 50, 14, id_hangup_button, cl::ml.get("hangup_disco"));
    t.add_static(style_text, 22, 52, 273, 47, id_hangup_info, cl::ml.get("hangup_info"));
    t.add_static(style_hidden_text, 22, 135, 273, 8, id_hangup_start_inst, cl::ml.get("start_inst"));
    const std::u16string header = cl::ml.get("hangup_header"), subheader = cl::ml.get("hangup_subheader");
    return wizard.add_page_indirect(true, t, dp_hang_up, reinterpret_cast<gui::lparam>(&data), header.c_str(),
                                    subheader.c_str());
}

intptr_t dp_hang_up(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l)
{
    wizard_data* data = data_of(page);
    switch (message) {
    case gui::wm_initdialog: {
        crash_mark_dlg("dp_hang_up-INIT");
        const auto* description = reinterpret_cast<const gui::prop_sheet_page_w*>(l);
        if (!description) return 1;
        gui::set_window_long_ptr_w(page, gui::dwlp_user, description->param);
        data = data_of(page);
        if (!data) return 1;
        // Normally an earlier page has placed the sheet already. If this page opens the wizard, it
        // must do so itself.
        if (is_first_page(*data)) center_window(nullptr, gui::get_parent(page));
        show(page, id_hangup_start_inst, data->type == 0);
        return 1;
    }
    case gui::wm_timer:
        if (w != watch_timer || !data) return 0;
        on_timer(page, *data);
        return 1;
    case gui::wm_command:
        if ((w & 0xFFFF) != id_hangup_button || !data) return 0;
        // Runs on the window's own thread, so the page does not respond until every wait is over.
        // If a hang-up fails the online view stays and the user can press the button again.
        // connection_active is left as it is; the next tick that finds no connection clears it.
        if (hang_up_ras_connections()) hang_up_page_show_offline(page, *data);
        return 1;
    case gui::wm_notify: {
        const auto* h = reinterpret_cast<const gui::nmhdr*>(l);
        if (!h || !data) return 0;
        switch (h->code) {
        case gui::psn_setactive: on_set_active(page, *data); return 1;
        case gui::psn_killactive:
            crash_mark_dlg("dp_hang_up-KILLACTIVE");
            gui::kill_timer(page, watch_timer);
            return 1;
        default: return 0;
        }
    }
    default: return 0;
    }
}

void hang_up_page_show_state(gui::hwnd page, const wizard_data& data, const demon::ras_connection_list& connections)
{
    show(page, id_hangup_online, true);
    show(page, id_hangup_offline, false);
    const gui::hwnd line = gui::get_dlg_item(page, id_hangup_connection);
    gui::enable_window(line, true);
    const std::u16string text = u"\u25CF " + (connections.empty() ? std::u16string() : connections.front().name);
    gui::set_window_text_w(line, text.c_str());
    gui::enable_window(gui::get_dlg_item(page, id_hangup_button), true);
    show(page, id_hangup_info, true);
    // Next is left out in both cases; on the first page Back goes too, which leaves 0.
    set_buttons(page, is_first_page(data) ? 0 : gui::pswizb_back);
}

void hang_up_page_show_offline(gui::hwnd page, const wizard_data& data)
{
    show(page, id_hangup_online, false);
    show(page, id_hangup_offline, true);
    gui::enable_window(gui::get_dlg_item(page, id_hangup_connection), false);
    gui::enable_window(gui::get_dlg_item(page, id_hangup_button), false);
    show(page, id_hangup_info, false);
    // The | binds more tightly than the conditional: the first page gets Next alone, any other
    // page gets Back and Next.
    set_buttons(page, is_first_page(data) ? gui::pswizb_next : gui::pswizb_back | gui::pswizb_next);
}

bool hang_up_ras_connections()
{
    demon::ras_connection_list connections;
    // A failed listing counts as nothing to hang up, so callers go on as if no connection existed.
    if (!demon::_dial_menu::list_ras_connections(connections)) return true;
    for (const demon::ras_connection& c : connections) {
        trace(cl::format("Hanging up RAS connection %?.\n", cl::to_utf8(c.name)));
        const uint32_t e = demon::ras_hang_up(c.handle);
        if (e != 0) {
            trace(cl::format("RAS error %? on hang up.\n", e));
            return false;
        }
        // Closing takes time after the hang-up call returns, so each connection is waited for
        // before the next is touched. The wait has a limit and reports nothing: true from this
        // function means that every hang-up call succeeded, not that every connection is known to
        // be closed.
        wait_until_closed(c.handle);
    }
    return true;
}

}  // namespace setup
