// folder_browser.cpp: the folder browser's dialog, made by the dialog
// manager from a template of its own: the drives of the machine root, the
// folders below a drive listed a level at a time, and OK and Cancel.
#include "platform/gui/folder_browser.h"

#include <algorithm>
#include <vector>

#include "platform/gui/dialog.h"
#include "platform/gui/dialog_template.h"
#include "platform/gui/window_system.h"
#include "platform/win32/file/drives.h"
#include "platform/win32/file/file.h"

namespace gui::detail {

namespace {

// Runs a modal dialog that walks from the drives down through folders and hands back one path. The
// state lives on run_folder_browser's stack; its address travels as the init parameter into
// dwlp_user, where later messages find it. A double click goes through open_row, which changes the
// current folder and has show_folder rebuild the rows and the list together. OK stores the chosen
// path and ends the dialog with 1, the one result that makes run_folder_browser write to the
// caller's string.
constexpr std::u16string_view up_row = u"..";

// A list index is used directly as an index into rows, so the two must be refilled together and in
// the same order. An empty current also changes what row 0 means: a drive at the top, ".." below
// it.
struct browser_state {
    hwnd owner = nullptr;
    std::u16string title;
    std::u16string current;             // the folder shown; empty: the computer with its drives
    std::vector<std::u16string> rows;   // the list's names in order
    std::u16string chosen;
};

// Folds only A to Z; other characters compare by code unit. "alpha" sorts before "Zeta", since a
// is less than z, where a plain comparison would put the capital first.
bool less_ignoring_case(const std::u16string& a, const std::u16string& b)
{
    auto low = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char16_t x, char16_t y) { return low(x) < low(y); });
}

std::vector<std::u16string> drives()
{
    std::vector<std::u16string> out;
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        const std::u16string root{letter, u':', u'\\'};
        // The root is probed as "C:\" but listed as "C:"; folder_of_row puts the backslash back.
        if (win::get_drive_type_w(root.c_str()) > win::drive_no_root_dir) out.push_back(root.substr(0, 2));
    }
    return out;
}

// The folder must not be empty, because back() needs a last character. "C:\" and "a" give "C:\a";
// "C:\a" and "b" give "C:\a\b", so a root's backslash is not doubled.
std::u16string joined(const std::u16string& folder, std::u16string_view name)
{
    return folder.back() == u'\\' ? folder + std::u16string(name) : folder + u"\\" + std::u16string(name);
}

std::vector<std::u16string> sub_folders(const std::u16string& folder)
{
    std::vector<std::u16string> out;
    win::win32_find_data found;
    const win::handle search = win::find_first_file_w(joined(folder, u"*").c_str(), &found);
    // A folder that can't be searched gives an empty list, so show_folder still offers ".." and
    // the user can go back.
    if (search == win::invalid_handle_value) return out;
    // The first find has already filled the record, so it is used before asking for the next one.
    do {
        const std::u16string name = found.file_name;
        // The search's own ".." is dropped because show_folder puts one at row 0, ahead of the
        // sorted names.
        if ((found.file_attributes & win::file_attribute_directory) && name != u"." && name != u"..")
            out.push_back(name);
    } while (win::find_next_file_w(search, &found));
    win::find_close(search);
    std::sort(out.begin(), out.end(), less_ignoring_case);
    return out;
}

// One level up: a drive's root goes back to the computer.
std::u16string parent_of(const std::u16string& folder)
{
    if (folder.size() <= 3) return {};
    const size_t slash = folder.find_last_of(u'\\');
    if (slash == std::u16string::npos) return {};
    // The root keeps its backslash: "C:\a" has its last one at 2 and gives "C:\", while "C:\a\b"
    // has it at 4 and gives "C:\a".
    return slash <= 2 ? folder.substr(0, 3) : folder.substr(0, slash);
}

// Null until wm_initdialog has stored the pointer, so the handlers test it before use.
browser_state* state_of(hwnd dialog)
{
    return reinterpret_cast<browser_state*>(get_window_long_ptr_w(dialog, dwlp_user));
}

int32_t selected_row(hwnd dialog)
{
    // Starting from -1 searches from the first row; the answer is -1 when nothing is selected.
    return int32_t(send_message_w(get_dlg_item(dialog, id_browser_list), lvm_getnextitem, wparam(-1), lvni_selected));
}

// OK needs a folder: the one shown, or a selected drive at the top.
void update_ok(hwnd dialog, const browser_state& st)
{
    enable_window(get_dlg_item(dialog, idok), !st.current.empty() || selected_row(dialog) >= 0);
}

void show_folder(hwnd dialog, browser_state& st)
{
    const hwnd list = get_dlg_item(dialog, id_browser_list);
    set_window_text_w(get_dlg_item(dialog, id_browser_folder), st.current.empty() ? u"Computer" : st.current.c_str());
    send_message_w(list, lvm_deleteallitems, 0, 0);
    st.rows.clear();
    if (st.current.empty()) {
        st.rows = drives();
    } else {
        st.rows.emplace_back(up_row);
        for (std::u16string& name : sub_folders(st.current)) st.rows.push_back(std::move(name));
    }
    for (size_t i = 0; i < st.rows.size(); ++i) {
        lv_item_w item;
        item.mask = lvif_text;
        item.item = int32_t(i);
        item.text = st.rows[i].data();
        send_message_w(list, lvm_insertitemw, 0, reinterpret_cast<lparam>(&item));
    }
    // Emptying the list also dropped the selection, so OK is worked out again: disabled at the
    // top, enabled inside a folder.
    update_ok(dialog, st);
}

// The folder of a row: a drive's root, the folder shown for "..", else the
// sub-folder.
std::u16string folder_of_row(const browser_state& st, int32_t row)
{
    // With no row selected (-1) the answer is the folder shown, which is how OK accepts it. At the
    // top that is an empty string.
    if (row < 0 || size_t(row) >= st.rows.size()) return st.current;
    if (st.current.empty()) return st.rows[size_t(row)] + u"\\";
    if (row == 0) return st.current;
    return joined(st.current, st.rows[size_t(row)]);
}

void open_row(hwnd dialog, browser_state& st, int32_t row)
{
    // A double click beside the rows arrives as -1 and must leave the list as it is.
    if (row < 0 || size_t(row) >= st.rows.size()) return;
    // Opening ".." goes up, whereas folder_of_row answers the folder shown for it, so that case is
    // taken out first. At the top row 0 is a drive and opens like the others.
    st.current = !st.current.empty() && row == 0 ? parent_of(st.current) : folder_of_row(st, row);
    show_folder(dialog, st);
}

// In the middle of the owner's window, or of the primary monitor.
void centre(hwnd dialog, hwnd owner)
{
    rect area{}, own{};
    if (!owner || !get_window_rect(owner, &area)) {
        monitor_info_ex_w info;
        if (!get_monitor_info_w(monitor_from_window(dialog, monitor_defaulttoprimary), &info)) return;
        area = info.work;
    }
    if (!get_window_rect(dialog, &own)) return;
    // Half the difference in size is added to the area's corner: left 100, width 800 and a dialog
    // 300 wide give 100 + 250 = 350. The flags make the call ignore the zero size and the null
    // window.
    set_window_pos(dialog, nullptr, area.left + (rect_width(area) - rect_width(own)) / 2,
                   area.top + (rect_height(area) - rect_height(own)) / 2, 0, 0, swp_nosize | swp_nozorder);
}

intptr_t browser_proc(hwnd dialog, uint32_t message, wparam w, lparam l)
{
    switch (message) {
    case wm_initdialog: {
        auto* st = reinterpret_cast<browser_state*>(l);
        // Stored before the controls are touched, so that notifications sent while the list is
        // filled already find the state.
        set_window_long_ptr_w(dialog, dwlp_user, l);
        set_window_text_w(get_dlg_item(dialog, id_browser_title), st->title.c_str());
        const hwnd list = get_dlg_item(dialog, id_browser_list);
        rect client{};
        get_client_rect(list, &client);
        lv_column_w column;
        column.mask = lvcf_width;
        // Leaves room for the vertical scroll bar, so that its appearance doesn't make the column
        // wider than the view.
        column.cx = rect_width(client) - get_system_metrics(sm_cxvscroll);
        send_message_w(list, lvm_insertcolumnw, 0, reinterpret_cast<lparam>(&column));
        show_folder(dialog, *st);
        centre(dialog, st->owner);
        return 1;
    }
    case wm_notify: {
        const auto* h = reinterpret_cast<const nmhdr*>(l);
        browser_state* st = state_of(dialog);
        if (!h || !st || h->id != uintptr_t(id_browser_list)) return 0;
        if (h->code == nm_dblclk) open_row(dialog, *st, selected_row(dialog));
        else if (h->code == nm_click) update_ok(dialog, *st);
        return 0;
    }
    case wm_command: {
        browser_state* st = state_of(dialog);
        if (!st || hiword(w) != bn_clicked) return 0;
        if (loword(w) == idok) {
            st->chosen = folder_of_row(*st, selected_row(dialog));
            // Empty only at the top with no drive selected; the dialog then stays open.
            if (st->chosen.empty()) return 1;
            end_dialog(dialog, 1);
        } else if (loword(w) == idcancel) {
            end_dialog(dialog, 0);
        }
        return 1;
    }
    case wm_close: end_dialog(dialog, 0); return 1;
    default: return 0;
    }
}

dialog_item control(const char16_t* class_name, const char16_t* text, uint32_t style, int16_t x, int16_t y,
                    int16_t cx, int16_t cy, int32_t id)
{
    dialog_item item;
    item.style = ws_child | ws_visible | style;
    item.x = x;
    item.y = y;
    item.cx = cx;
    item.cy = cy;
    item.id = uint16_t(id);
    item.class_name.text = class_name;
    item.title.text = text;
    return item;
}

std::vector<uint8_t> browser_template()
{
    constexpr uint32_t ws_caption_sysmenu = 0x00C80000, ds_modalframe = 0x80, ws_border = 0x00800000,
                       ws_scrolls = 0x00300000, lvs_report_single = 0x400D;
    dialog_layout d;
    d.style = ws_popup | ws_visible | ws_caption_sysmenu | ds_modalframe | ds_setfont;
    d.cx = 227;
    d.cy = 198;
    d.title = u"Browse For Folder";
    d.font_size = 8;
    d.font_name = u"MS Shell Dlg";
    // Positions are in dialog units. The list ends at 7 + 213 = 220 and Cancel at 170 + 50 = 220,
    // which leaves the left margin of 7 on the right of the 227 wide dialog too.
    d.items = {
        control(u"Static", u"", 0x80, 7, 7, 213, 18, id_browser_title),
        control(u"Static", u"", 0x80, 7, 27, 213, 9, id_browser_folder),
        control(u"SysListView32", u"", ws_border | ws_scrolls | ws_tabstop | lvs_report_single, 7, 38, 213, 128,
                id_browser_list),
        control(u"Button", u"OK", ws_tabstop | 0x1, 116, 176, 50, 14, idok),
        control(u"Button", u"Cancel", ws_tabstop, 170, 176, 50, 14, idcancel),
    };
    return write_dialog_template(d);
}

}  // namespace

bool run_folder_browser(hwnd owner, std::u16string_view title, std::u16string& folder)
{
    // The dialog belongs to the owner's top-level window, which it disables
    // while it runs.
    hwnd top = owner;
    while (top && get_parent(top)) top = get_parent(top);
    browser_state st;
    st.owner = top;
    st.title = title;
    const std::vector<uint8_t> bytes = browser_template();
    // The call returns only once the dialog has ended, so st and bytes outlive their use. Cancel
    // and a dialog that could not be made both give false and leave folder untouched.
    if (dialog_box_indirect_param_w(nullptr, bytes.data(), top, browser_proc, reinterpret_cast<lparam>(&st)) != 1)
        return false;
    folder = st.chosen;
    return true;
}

}  // namespace gui::detail
