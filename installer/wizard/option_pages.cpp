// option_pages.cpp: the agreement, restore-point, usage-statistics, Vista
// and TCP settings pages: their builders where the page has its own, and
// their procedures.
#include "installer/wizard/option_pages.h"

#include <algorithm>

#include "common/file/uni_file.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/shell/shell_open.h"
#include "common/trace/tracer.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/system/tcp_settings.h"
#include "installer/tasks/close_programs.h"
#include "installer/wizard/exterior_pages.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/image_decode.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"

namespace setup {

namespace {

// Builds the agreement and Vista pages and runs the dialog procedures of the agreement,
// restore-point, usage-statistics, Vista and TCP pages. Each procedure stores the wizard data
// pointer in its page at WM_INITDIALOG and reads it back through page_data for later messages, so
// the data has to outlive the sheet. Activation records the current page, and leaving the
// restore-point or statistics page copies its check boxes back into the data. Requests for sheet
// buttons are posted rather than sent. The Vista page also resizes the sheet around itself, using
// process-wide state that its activation sets up and its deactivation undoes.
constexpr uint32_t style_license_edit = 0x10B10884;   // border, both scroll bars, tab stop, read-only, multi-line
constexpr uint32_t style_picture = 0x1000000E;        // visible bitmap

// The sheet's own controls that sit below the pages, in the order they move.
constexpr int32_t sheet_controls[] = {gui::id_bottom_divider, gui::id_back, gui::id_next, gui::id_finish,
                                      gui::id_header_divider, gui::id_cancel, 9};

// The Vista page's state, one set for the process.
gui::hbitmap vista_bitmap = nullptr;
// Screen pixels by which the loaded picture runs past the bottom of the page. dp_vista measures it
// once the picture is set; vista_enlarge adds it and vista_restore takes it away again, so it must
// not change between the two.
int32_t vista_extra_height = 0;
// The sheet's window rectangle in screen coordinates before enlarging. vista_enlarge overwrites it
// at each activation, and vista_restore takes the old size from it.
gui::rect vista_saved_rect{};

const install_settings& ini() { return settings(); }

// Keeps the wizard data; centres the sheet when this is the first page of
// the install wizard, the pages before it all skipped.
wizard_data* init_page(gui::hwnd page, gui::lparam l, const char* mark, std::initializer_list<bool> skipped)
{
    crash_mark_dlg(mark);
    wizard_data* data = keep_page_data(page, l);
    // Only an install (type 0) centres here, and only if each flag in the list is set: the flags
    // name the pages before this one, so one page that was shown means the sheet has already been
    // placed.
    if (data && data->type == 0 && std::all_of(skipped.begin(), skipped.end(), [](bool b) { return b; }))
        center_window(nullptr, sheet_of_page(page));
    return data;
}

// Gives null for a null lparam; the procedures test for that before they read the code.
const gui::nmhdr* notification(gui::lparam l) { return reinterpret_cast<const gui::nmhdr*>(l); }

void set_icon(gui::hwnd page, int32_t id, gui::hicon icon)
{
    gui::send_message_w(gui::get_dlg_item(page, id), gui::stm_setimage, gui::image_icon,
                        reinterpret_cast<gui::lparam>(icon));
}

// Works out Back and Next afresh from the settings and the check box. Back is missing when an
// install skips its welcome page, as nothing lies before this page then; Next needs the box
// ticked. With the welcome page shown and the box clear the sheet gets Back alone, and ticking the
// box gives Back and Next.
void license_buttons(gui::hwnd page, const wizard_data& data)
{
    uint32_t buttons = (data.type == 0 && ini().skip_inst_welcome) ? 0 : gui::pswizb_back;
    if (page_checked(page, id_option_check)) buttons |= gui::pswizb_next;
    page_set_buttons(page, buttons);
}

// Moves a control of the sheet down by dy screen pixels: placed first from
// its old screen position relative to the sheet's saved corner, then
// corrected by what the window system made of it (the sheet's window and
// client origins differ).
void move_sheet_control(gui::hwnd sheet, int32_t id, int32_t dy)
{
    const gui::hwnd control = gui::get_dlg_item(sheet, id);
    gui::rect before;
    // A control the sheet does not have is passed over, so the fixed id list may name controls
    // that are absent.
    if (!control || !gui::get_window_rect(control, &before)) return;
    constexpr uint32_t flags = gui::swp_nosize | gui::swp_nozorder | gui::swp_noownerzorder;
    const int32_t want_x = before.left, want_y = before.top + dy;
    gui::set_window_pos(control, nullptr, before.left - vista_saved_rect.left, before.top - vista_saved_rect.top + dy,
                        0, 0, flags);
    gui::rect after;
    if (!gui::get_window_rect(control, &after)) return;
    // A child is placed in client coordinates but measured in screen coordinates, so the first try
    // is off by the frame. With the sheet's left edge at 100, its client area starting at 108 and
    // the control at 150, the first call asks for 50 and lands at 158; the correction of -8 asks
    // for 42 and lands at 150. The first guess cancels out of the sum, so the result also holds
    // after vista_enlarge has shifted the sheet up.
    gui::set_window_pos(control, nullptr, before.left - vista_saved_rect.left + (want_x - after.left),
                        before.top - vista_saved_rect.top + dy + (want_y - after.top), 0, 0, flags);
}

// A positive dy moves the controls down for the taller page, and the same amount negated brings
// them back.
void move_sheet_controls(gui::hwnd sheet, int32_t dy)
{
    for (int32_t id : sheet_controls) move_sheet_control(sheet, id, dy);
}

void resize(gui::hwnd window, int32_t cx, int32_t cy)
{
    gui::set_window_pos(window, nullptr, 0, 0, cx, cy, gui::swp_nomove | gui::swp_nozorder | gui::swp_noownerzorder);
}

// Makes the sheet and the page taller by the same amount, then moves the sheet's lower controls
// down so that they stay below the page. The old rectangle must be saved before the first resize,
// because both move_sheet_control and vista_restore work from it.
void vista_enlarge(gui::hwnd page)
{
    const gui::hwnd sheet = sheet_of_page(page);
    gui::get_window_rect(sheet, &vista_saved_rect);
    resize(sheet, gui::rect_width(vista_saved_rect), gui::rect_height(vista_saved_rect) + vista_extra_height);
    gui::rect page_rect;
    if (gui::get_window_rect(page, &page_rect))
        resize(page, gui::rect_width(page_rect), gui::rect_height(page_rect) + vista_extra_height);
    move_sheet_controls(sheet, vista_extra_height);
    gui::show_window(gui::get_dlg_item(sheet, gui::id_header_divider), gui::sw_hide);
    gui::rect work, now;
    // If the taller sheet reaches below the work area it is moved up by the overhang: with the
    // work area ending at 1040 and the sheet spanning 500 to 1100, its top goes to 440. The top
    // may become negative on a small screen, which vista_restore looks for.
    if (gui::system_parameters_info_w(gui::spi_getworkarea, 0, &work, 0) && gui::get_window_rect(sheet, &now) &&
        now.bottom > work.bottom)
        gui::set_window_pos(sheet, nullptr, now.left, now.top - (now.bottom - work.bottom), 0, 0,
                            gui::swp_nosize | gui::swp_nozorder | gui::swp_noownerzorder);
}

// Undoes vista_enlarge. The sheet gets its saved size back, while the page, whose size was not
// saved, is shrunk from its present height by the extra height.
void vista_restore(gui::hwnd page)
{
    const gui::hwnd sheet = sheet_of_page(page);
    move_sheet_controls(sheet, -vista_extra_height);
    gui::show_window(gui::get_dlg_item(sheet, gui::id_header_divider), gui::sw_show);
    resize(sheet, gui::rect_width(vista_saved_rect), gui::rect_height(vista_saved_rect));
    gui::rect page_rect;
    if (gui::get_window_rect(page, &page_rect))
        resize(page, gui::rect_width(page_rect), gui::rect_height(page_rect) - vista_extra_height);
    gui::rect now;
    // Only a sheet whose top was pushed above the screen returns to the saved corner; otherwise it
    // stays where it is now, including where the user dragged it.
    if (gui::get_window_rect(sheet, &now) && now.top < 0)
        gui::set_window_pos(sheet, nullptr, vista_saved_rect.left, vista_saved_rect.top, 0, 0,
                            gui::swp_nosize | gui::swp_nozorder | gui::swp_noownerzorder);
}

// Made at the procedure's first message, reporting to the installer's log;
// kept until the process ends.
tcp_settings& tcp_page_tool()
{
    static tcp_settings* tool = new tcp_settings(&cl::msg_tracer);
    return *tool;
}

}  // namespace

// Null until keep_page_data has run. A dialog procedure can get messages such as WM_SETFONT before
// WM_INITDIALOG, which is why the procedures check the result.
wizard_data* page_data(gui::hwnd page)
{
    return reinterpret_cast<wizard_data*>(gui::get_window_long_ptr_w(page, gui::dwlp_user));
}

// At WM_INITDIALOG the lparam of a property page points to its page description, whose param field
// carries the pointer given when the page was added. A null description stores nothing and gives
// null.
wizard_data* keep_page_data(gui::hwnd page, gui::lparam description)
{
    const auto* d = reinterpret_cast<const gui::prop_sheet_page_w*>(description);
    if (!d) return nullptr;
    gui::set_window_long_ptr_w(page, gui::dwlp_user, d->param);
    return page_data(page);
}

// Posted, so the sheet handles it after the notification in progress has returned and not in the
// middle of a page change.
void page_set_buttons(gui::hwnd page, uint32_t buttons)
{
    gui::post_message_w(sheet_of_page(page), gui::psm_setwizbuttons, 0, gui::lparam(buttons));
}

// Posted for the same reason as the buttons: a page can ask to be left while it is still handling
// its own activation.
void page_press_button(gui::hwnd page, uint32_t button)
{
    gui::post_message_w(sheet_of_page(page), gui::psm_pressbutton, button, 0);
}

bool page_checked(gui::hwnd page, int32_t id)
{
    return gui::send_message_w(gui::get_dlg_item(page, id), gui::bm_getcheck, 0, 0) == gui::bst_checked;
}

void page_show(gui::hwnd page, int32_t id, bool visible)
{
    gui::show_window(gui::get_dlg_item(page, id), visible ? gui::sw_show : gui::sw_hide);
}

// Takes the agreement text from data.license_text as it stands now, so load_license_text has to
// fill it before this runs. The address of data becomes the page's parameter, which dp_license
// picks up at WM_INITDIALOG.
bool setup_license_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data, cl::proppage_template& t)
{
    crash_mark_func("setup_license_page");
    t.init();
    t.set_size(interior_cx, interior_cy);
    t.set_title(caption ? caption : u"");
    t.add_static(style_text, 8, 111, 302, 23, 0, cl::ml.get("lic_info"));
    t.add_button(style_checkbox, 8, 134, 302, 8, id_option_check, cl::ml.get("lic_agree"));
    t.add_edit(style_license_edit, 8, 1, 302, 100, id_license_text, data.license_text);
    // Named strings keep the pointers from c_str() valid for the whole call below.
    const std::u16string header = cl::ml.get("lic_header"), subheader = cl::ml.get("lic_subheader");
    return wizard.add_page_indirect(true, t, dp_license, reinterpret_cast<gui::lparam>(&data), header.c_str(),
                                    subheader.c_str());
}

bool setup_vista_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data, cl::proppage_template& t)
{
    crash_mark_func("setup_vista_page");
    t.init();
    t.set_size(interior_cx, interior_cy);
    t.set_title(caption ? caption : u"");
    t.add_static(style_text, 8, 1, 302, 71, 0, cl::ml.get("vista_warn_info"));
    // Created with no size: the control takes the size of its bitmap when dp_vista sets it, and
    // only then can the extra height be measured.
    t.add_image(style_picture, 8, 72, 0, 0, id_vista_picture, 0);
    const std::u16string header = cl::ml.get("vista_header"), subheader = cl::ml.get("vista_subheader");
    return wizard.add_page_indirect(true, t, dp_vista, reinterpret_cast<gui::lparam>(&data), header.c_str(),
                                    subheader.c_str());
}

// Clears the text before opening the file, so a failure never leaves an earlier text behind. The
// CR LF after each line, the last one included, is the line break a multi-line edit control
// expects.
bool load_license_text(std::u16string& text)
{
    text.clear();
    cl::uni_file file;
    if (!file.open(ini().licensefile, cl::open_read, cl::share_read)) return false;
    for (std::u16string line; file.read_line_w(line);) text += line + u"\r\n";
    return true;
}

intptr_t dp_license(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_initdialog) {
        init_page(page, l, "dp_license-INIT", {ini().skip_inst_welcome});
        return 1;
    }
    wizard_data* data = page_data(page);
    if (!data) return 0;
    if (message == gui::wm_command) {
        // The low word of wparam is the control's id. The box toggles itself before it reports the
        // click, so license_buttons already reads the new state.
        if ((w & 0xFFFF) != id_option_check) return 0;
        license_buttons(page, *data);
        return 1;
    }
    if (message != gui::wm_notify || !notification(l)) return 0;
    switch (notification(l)->code) {
    case gui::psn_setactive:
        crash_mark_dlg("dp_license-SETACTIVE");
        data->current_page = page_license;
        // Worked out again at each activation, so a user who comes back to a page with the box
        // still ticked finds Next enabled.
        license_buttons(page, *data);
        close_application_warning(page, data->warn_classes);
        return 1;
    case gui::psn_killactive: crash_mark_dlg("dp_license-KILLACTIVE"); return 1;
    default: return 0;
    }
}

intptr_t dp_restore_point(gui::hwnd page, uint32_t message, gui::wparam, gui::lparam l)
{
    if (message == gui::wm_initdialog) {
        wizard_data* data =
            init_page(page, l, "dp_restore_point-INIT", {ini().skip_inst_welcome, ini().skip_inst_license});
        if (!data) return 1;
        // The box starts from the wizard data and is written back at PSN_KILLACTIVE, so the data
        // holds the choice once the page has been left.
        gui::send_message_w(gui::get_dlg_item(page, id_option_check), gui::bm_setcheck,
                            data->restore_point ? gui::bst_checked : gui::bst_unchecked, 0);
        set_icon(page, id_restore_point_icon, process_user32_icons().small[0]);
        return 1;
    }
    wizard_data* data = page_data(page);
    if (!data || message != gui::wm_notify || !notification(l)) return 0;
    switch (notification(l)->code) {
    case gui::psn_setactive:
        crash_mark_dlg("dp_restore_point-SETACTIVE");
        data->current_page = page_restore_point;
        return 1;
    case gui::psn_killactive:
        crash_mark_dlg("dp_restore_point-KILLACTIVE");
        data->restore_point = page_checked(page, id_option_check);
        return 1;
    default: return 0;
    }
}

intptr_t dp_usage_stats(gui::hwnd page, uint32_t message, gui::wparam, gui::lparam l)
{
    const install_settings& s = ini();
    if (message == gui::wm_initdialog) {
        wizard_data* data = init_page(page, l, "dp_usage_stats-INIT",
                                      {s.skip_inst_welcome, s.skip_inst_license, s.skip_restore_point,
                                       s.skip_inst_directory, s.skip_inst_ts_algorithm});
        if (!data) return 1;
        gui::send_message_w(gui::get_dlg_item(page, id_option_check), gui::bm_setcheck,
                            data->usage_stats ? gui::bst_checked : gui::bst_unchecked, 0);
        // The second box is touched only when the settings ask for it; without it usage_metadata
        // keeps the value it had before the page.
        if (s.metadata_checkbox)
            gui::send_message_w(gui::get_dlg_item(page, id_metadata_check), gui::bm_setcheck,
                                data->usage_metadata ? gui::bst_checked : gui::bst_unchecked, 0);
        return 1;
    }
    wizard_data* data = page_data(page);
    if (!data || message != gui::wm_notify || !notification(l)) return 0;
    const gui::nmhdr& n = *notification(l);
    switch (n.code) {
    case gui::psn_setactive:
        crash_mark_dlg("dp_usage_stats-SETACTIVE");
        data->current_page = page_usage_stats;
        page_set_buttons(page, gui::pswizb_back | gui::pswizb_next);
        return 1;
    case gui::psn_killactive:
        crash_mark_dlg("dp_usage_stats-KILLACTIVE");
        data->usage_stats = page_checked(page, id_option_check);
        cl::trace_format(&cl::msg_tracer, "send_usage_stats=%? user selected\n", data->usage_stats ? 1 : 0);
        if (s.metadata_checkbox) {
            data->usage_metadata = page_checked(page, id_metadata_check);
            cl::trace_format(&cl::msg_tracer, "send_usage_stats_metadata=%? user selected\n",
                             data->usage_metadata ? 1 : 0);
        }
        return 0;
    case gui::nm_click:
    case gui::nm_return:
        // A click and the Enter key arrive as the same kind of notification from any control that
        // sends them, so the id picks out the link.
        if (n.id != id_metadata_link) return 0;
        cl::open_url(cl::ml.get("usage_stats_metadata_url"), true);
        return 0;
    default: return 0;
    }
}

intptr_t dp_vista(gui::hwnd page, uint32_t message, gui::wparam, gui::lparam l)
{
    if (message == gui::wm_initdialog) {
        const install_settings& s = ini();
        init_page(page, l, "dp_vista-INIT",
                  {s.skip_inst_welcome, s.skip_inst_license, s.skip_inst_directory, s.skip_inst_hangup});
        const std::u16string file = cl::ml.get("vista_warn_image");
        vista_bitmap = gui::load_image_w(nullptr, file.c_str(), gui::image_bitmap, 0, 0, gui::lr_loadfromfile);
        // Without a picture file vista_bitmap stays null, and activation and deactivation then
        // leave the sheet's size alone.
        if (vista_bitmap) {
            const gui::hwnd picture = gui::get_dlg_item(page, id_vista_picture);
            gui::send_message_w(picture, gui::stm_setimage, gui::image_bitmap,
                                reinterpret_cast<gui::lparam>(vista_bitmap));
            gui::rect p, r;
            // Both rectangles are in screen pixels: a picture ending at 620 on a page ending at
            // 500 gives 120, and one ending at 480 gives 0 rather than a negative height that
            // would shrink the sheet.
            vista_extra_height = gui::get_window_rect(picture, &p) && gui::get_window_rect(page, &r)
                                     ? std::max(0, int32_t(p.bottom - r.bottom))
                                     : 0;
        }
        return 1;
    }
    wizard_data* data = page_data(page);
    if (!data || message != gui::wm_notify || !notification(l)) return 0;
    switch (notification(l)->code) {
    case gui::psn_setactive:
        crash_mark_dlg("dp_vista-SETACTIVE");
        data->current_page = page_vista;
        if (vista_bitmap) vista_enlarge(page);
        return 1;
    case gui::psn_killactive:
        crash_mark_dlg("dp_vista-KILLACTIVE");
        if (vista_bitmap) vista_restore(page);
        return 1;
    default: return 0;
    }
}

intptr_t dp_tcp_settings(gui::hwnd page, uint32_t message, gui::wparam, gui::lparam l)
{
    tcp_settings& tool = tcp_page_tool();
    if (message == gui::wm_initdialog) {
        crash_mark_dlg("dp_tcp_settings-INIT");
        keep_page_data(page, l);
        gui::send_message_w(gui::get_dlg_item(page, id_option_check), gui::bm_setcheck, gui::bst_checked, 0);
        tool.report();
        return 1;
    }
    wizard_data* data = page_data(page);
    if (!data || message != gui::wm_notify || !notification(l)) return 0;
    // Missing wizard state counts as failure, so the page then neither waits for the user nor
    // changes a setting.
    const bool success = data->wizard && data->wizard->success;
    switch (notification(l)->code) {
    case gui::psn_setactive:
        crash_mark_dlg("dp_tcp_settings-SETACTIVE");
        // Not needed, or nothing to tune after a failure: passed over.
        if (tool.rwin() >= tcp_wanted_rwin || !success)
            page_press_button(page, ini().skip_inst_finish ? gui::psbtn_finish : gui::psbtn_next);
        data->current_page = page_tcp_settings;
        // Back is left out, because activating the progress page again would start another work
        // thread.
        page_set_buttons(page, gui::pswizb_next);
        return 1;
    case gui::psn_wiznext:
        crash_mark_dlg("dp_tcp_settings-WIZNEXT");
        // Tested again because the automatic press of Next at activation also ends up here, with
        // the box still ticked from WM_INITDIALOG. The wanted window is 3125000 * 300 / 1000 =
        // 937500 bytes; a system already at or above that is left as it is.
        if (tool.rwin() < tcp_wanted_rwin && page_checked(page, id_option_check) && success)
            tool.decide(tcp_wanted_rwin);
        return 1;
    case gui::psn_killactive: crash_mark_dlg("dp_tcp_settings-KILLACTIVE"); return 1;
    default: return 0;
    }
}

// Meant for use while a page change is being handled. The procedure must return nonzero
// afterwards, or the dialog manager does not pass the stored -1 on to the sheet.
void show_page_error(gui::hwnd page, std::u16string text)
{
    page_show(page, id_status_icon, true);
    gui::set_window_text_w(gui::get_dlg_item(page, id_status_text), text.c_str());
    page_show(page, id_status_text, true);
    gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, -1);
    gui::message_beep(gui::mb_iconerror);
}

}  // namespace setup
