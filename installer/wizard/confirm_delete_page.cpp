// confirm_delete_page.cpp: the confirm-delete page. Each list item keeps the
// index of its path in the wizard data's first list (the view sorts its
// items), and the deletion takes the path from there: a text read back from
// the view could be cut short and then name another file or a whole tree.
#include "installer/wizard/confirm_delete_page.h"

#include <algorithm>
#include <string>

#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/trace/tracer.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/data_dir_tasks.h"
#include "installer/tasks/file_utils.h"
#include "installer/wizard/wizard_data.h"
#include "platform/gui/dialog.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

namespace {

// Shows the paths an uninstallation left over and deletes the chosen ones when the page is left.
// Initialisation stores the wizard data's pointer in the page window and makes one row for each
// path in confirm_first, with the path's index as the row's parameter. Leaving the page leads from
// each ticked row back to its path, then tries the folders in confirm_second and last the data
// folder. The rows hold only indexes, so confirm_first must not be reordered or shortened while
// the page exists.
constexpr uint32_t ticked = 0x2000;   // state image 2 of a check-box list

// The text is passed as an argument and not as the format, so a percent sign in a path is not
// taken for a placeholder.
void trace(const std::u16string& line) { cl::trace_format(&cl::msg_tracer, "%?", line); }

wizard_data* data_of(gui::hwnd page)
{
    // This is null for messages that arrive before wm_initdialog has stored the pointer.
    return reinterpret_cast<wizard_data*>(gui::get_window_long_ptr_w(page, gui::dwlp_user));
}

bool is_directory(const std::u16string& path)
{
    const uint32_t a = win::get_file_attributes_w(path.c_str());
    // The failure value has all bits set and would pass the directory test, so it is ruled out
    // first.
    return a != win::invalid_file_attributes && (a & win::file_attribute_directory);
}

std::u16string last_error_text() { return cl::system_error_text(win::get_last_error()); }

// The column as wide as the view's client area less a vertical scroll bar,
// or as the widest path in the message font when that is wider.
void fill_list(gui::hwnd list, const wizard_data& data)
{
    gui::rect client;
    gui::get_client_rect(list, &client);
    // The scroll bar's width is taken off in advance, so that a vertical bar appearing later does
    // not force a horizontal one as well.
    const int32_t column_width = client.right - client.left - gui::get_system_metrics(gui::sm_cxvscroll);
    std::u16string title = cl::ml.get("conf_del_column");
    gui::lv_column_w column;
    column.mask = gui::lvcf_width | gui::lvcf_text;
    column.cx = column_width;
    column.text = title.data();
    gui::send_message_w(list, gui::lvm_insertcolumnw, 0, reinterpret_cast<gui::lparam>(&column));

    gui::nonclient_metrics_w metrics{};
    metrics.size = sizeof metrics;
    gui::hfont font = nullptr;
    if (gui::system_parameters_info_w(gui::spi_getnonclientmetrics, sizeof metrics, &metrics, 0))
        font = gui::create_font_indirect_w(&metrics.message_font);
    const gui::hdc dc = gui::get_dc(list);
    // The former font is kept because a font must not be deleted while it is selected in a device
    // context. When the message font could not be made, the paths are measured in the context's
    // own font.
    const gui::hgdiobj old = font && dc ? gui::select_object(dc, font) : nullptr;
    int32_t widest = column_width;
    for (size_t n = 0; n < data.confirm_first.size(); ++n) {
        std::u16string path = data.confirm_first[n];
        gui::rect r{};
        // With dt_calcrect nothing is drawn and only the rectangle is set. dt_noprefix makes an
        // ampersand count as a character, as in a folder named "R&D".
        if (dc && gui::draw_text_w(dc, path.c_str(), -1, &r, gui::dt_noprefix | gui::dt_calcrect | gui::dt_singleline))
            widest = std::max(widest, r.right - r.left);
        gui::lv_item_w item;
        item.mask = gui::lvif_text | gui::lvif_param;
        item.item = int32_t(n);
        item.text = path.data();
        item.param = gui::lparam(n);
        gui::send_message_w(list, gui::lvm_insertitemw, 0, reinterpret_cast<gui::lparam>(&item));
    }
    if (old) gui::select_object(dc, old);
    if (dc) gui::release_dc(list, dc);
    if (font) gui::delete_object(font);
    // With a client width of 400 and a scroll bar of 17 the column starts at 383; a path 520 wide
    // sets it to 520, and the list then scrolls sideways. The mask still includes the text, so
    // title must be alive here.
    if (widest > column_width) {
        column.cx = widest;
        gui::send_message_w(list, gui::lvm_setcolumnw, 0, reinterpret_cast<gui::lparam>(&column));
    }
}

// No row is taken out of the view during the loop, so the count and the row numbers stay valid. A
// failed deletion is traced and the next row follows.
void delete_ticked(gui::hwnd list, const wizard_data& data)
{
    const intptr_t count = gui::send_message_w(list, gui::lvm_getitemcount, 0, 0);
    for (intptr_t i = 0; i < count; ++i) {
        gui::lv_item_w item;
        item.mask = gui::lvif_param;
        item.item = int32_t(i);
        if (!gui::send_message_w(list, gui::lvm_getitemw, 0, reinterpret_cast<gui::lparam>(&item))) continue;
        // The state image number sits in bits 12 to 15: an empty box is image 1, 0x1000, and a
        // ticked one is image 2, 0x2000.
        if (uint32_t(gui::send_message_w(list, gui::lvm_getitemstate, gui::wparam(i), gui::lvis_stateimagemask)) !=
            ticked)
            continue;
        // The sign is tested before the conversion, as a negative value would turn into a huge
        // index.
        if (item.param < 0 || size_t(item.param) >= data.confirm_first.size()) continue;
        const std::u16string& path = data.confirm_first[size_t(item.param)];
        // A folder goes with everything in it. A path that no longer exists is not a directory
        // either and takes the file branch.
        if (is_directory(path)) {
            trace(cl::format(u"Removing directory %? (including all files and subdirectories): ", path));
            trace(delete_dir_tree(path) ? u"successful.\n" : u"failed.\n");
        } else {
            trace(cl::format(u"Deleting file %?: ", path));
            trace(cl::delete_file_force(path) ? u"successful.\n" : cl::format(u"failed (%?).\n", last_error_text()));
        }
    }
}

// RemoveDirectory fails on a folder that still has contents, so files the user kept hold their
// folder in place. A listed folder inside another listed one has to come first for both to go.
void remove_left_directories(const wizard_data& data)
{
    for (const std::u16string& dir : data.confirm_second) {
        if (!is_directory(dir)) continue;
        trace(cl::format(u"Removing directory %?: ", dir));
        trace(win::remove_directory_w(dir.c_str()) ? u"successful.\n"
                                                   : cl::format(u"failed (%?).\n", last_error_text()));
    }
}

// A dialog procedure's return value only tells that a notification was handled; the answer to the
// property sheet goes through this window value.
void set_result(gui::hwnd page, intptr_t result) { gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, result); }

}  // namespace

intptr_t listview_get_item_text(gui::hwnd list, int32_t item, int32_t sub_item, char16_t* buffer, int32_t size)
{
    gui::lv_item_w request;
    request.sub_item = sub_item;
    request.text = buffer;
    request.text_max = size;
    return gui::send_message_w(list, gui::lvm_getitemtextw, gui::wparam(item), reinterpret_cast<gui::lparam>(&request));
}

intptr_t dp_confirm_delete(gui::hwnd page, uint32_t message, gui::wparam, gui::lparam l)
{
    wizard_data* data = data_of(page);
    switch (message) {
    case gui::wm_initdialog: {
        crash_mark_dlg("dp_confirm_delete-INIT");
        const auto* description = reinterpret_cast<const gui::prop_sheet_page_w*>(l);
        if (!description) return 1;
        gui::set_window_long_ptr_w(page, gui::dwlp_user, description->param);
        data = data_of(page);
        // Without the data the list stays empty, and later notifications return 0 at the null
        // test.
        if (!data) return 1;
        gui::set_window_text_w(gui::get_dlg_item(page, id_confirm_info), data->confirm_delete_info.c_str());
        const gui::hwnd list = gui::get_dlg_item(page, id_confirm_list);
        gui::send_message_w(list, gui::lvm_setextendedlistviewstyle, 0, gui::lvs_ex_checkboxes);
        fill_list(list, *data);
        return 1;
    }
    case gui::wm_notify: {
        const auto* h = reinterpret_cast<const gui::nmhdr*>(l);
        if (!h || !data) return 0;
        const gui::hwnd list = gui::get_dlg_item(page, id_confirm_list);
        switch (h->code) {
        case gui::psn_setactive:
            crash_mark_dlg("dp_confirm_delete-SETACTIVE");
            data->current_page = page_confirm_delete;
            // The message is posted, not sent, so that it is handled after the activation has
            // finished. Only the Next flag is given, which leaves Back off.
            gui::post_message_w(gui::get_parent(page), gui::psm_setwizbuttons, 0, gui::pswizb_next);
            // Nothing to confirm: the page passes itself over, and its
            // leaving still removes the folders below.
            if (gui::send_message_w(list, gui::lvm_getitemcount, 0, 0) == 0)
                gui::post_message_w(gui::get_parent(page), gui::psm_pressbutton, gui::psbtn_next, 0);
            set_result(page, 0);
            return 1;
        case gui::psn_querycancel:
            // The uninstallation is done; there is nothing left to cancel.
            set_result(page, 1);
            return 1;
        // The deletion hangs on leaving the page, so it also runs after the automatic Next. The
        // ticked items go first because that can empty the folders tried afterwards; the answer 0
        // lets the page be left.
        case gui::psn_killactive:
            crash_mark_dlg("dp_confirm_delete-KILLACTIVE");
            delete_ticked(list, *data);
            remove_left_directories(*data);
            remove_data_dir(settings().registry_product);
            set_result(page, 0);
            return 1;
        default: return 0;
        }
    }
    default: return 0;
    }
}

}  // namespace setup
