// directory_page.cpp: the installation-directory page and the checks of the
// chosen folder.
#include "installer/wizard/directory_page.h"

#include "common/dll/dll_cache.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/trace/tracer.h"
#include "installer/actionlog/program_group.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/existing_install.h"
#include "installer/wizard/exterior_pages.h"
#include "installer/wizard/option_pages.h"
#include "platform/com/com.h"
#include "platform/gui/dialog.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"
#include "platform/shell/shell_folders.h"
#include "platform/win32/file/drives.h"
#include "platform/win32/file/file.h"

namespace setup {

namespace {

// Lets the user choose the installation folder and decides whether Next is available.
// check_install_dir runs at each activation of the page and after each choice in the folder
// browser. It clears the former status, stops at the first refusal with Next off, and at the end
// may show a recommendation that leaves Next on. The choice is written to the wizard data's
// install_dir before it is checked, so a refused folder stays there and only the disabled Next
// button holds it back.
constexpr uint64_t mebibyte = 1048576;
constexpr int32_t title_limit = 255;

std::u16string with_trailing_backslash(std::u16string path)
{
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    return path;
}

// Only the letters A to Z are folded; any other characters must match exactly.
bool equal_ignoring_case(std::u16string_view a, std::u16string_view b)
{
    auto low = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (low(a[i]) != low(b[i])) return false;
    return true;
}

// Back is dropped only when both the welcome and the licence page are skipped; one of them is
// enough to keep it.
uint32_t back_unless_first()
{
    const install_settings& s = settings();
    return (s.skip_inst_welcome && s.skip_inst_license) ? 0 : gui::pswizb_back;
}

// A check that failed: its status with Next off, and the beep.
void refuse(gui::hwnd page, const std::u16string& text, gui::hicon icon, bool beep)
{
    show_page_status(page, text, icon, false);
    if (beep) gui::message_beep(gui::mb_iconerror);
}

// One byte gives 1, 1048576 bytes give 1 and 1048577 bytes give 2.
uint64_t mebibytes_rounded_up(uint64_t bytes) { return (bytes + mebibyte - 1) / mebibyte; }

}  // namespace

std::u16string drive_root(std::u16string_view path)
{
    if (path.size() < 2) return {};
    // The second character alone decides: "D:\a\b" gives "D:\", while "\\server\share" gets a
    // trailing backslash, the form GetDriveType expects for a network root.
    if (path[1] == u':') return std::u16string(path.substr(0, 2)) + u"\\";
    return with_trailing_backslash(std::u16string(path));
}

// Calls itself for each subfolder when recurse is set. A folder that cannot be searched adds 0, so
// the total can be too low but the count goes on.
uint64_t dir_size(const std::u16string& dir, uint64_t cluster, bool recurse)
{
    const std::u16string base = with_trailing_backslash(dir);
    uint64_t total = 0;
    win::win32_find_data found;
    const win::handle search = win::find_first_file_w((base + u"*").c_str(), &found);
    if (search == win::invalid_handle_value) return 0;
    do {
        const std::u16string name = found.file_name;
        if (found.file_attributes & win::file_attribute_directory) {
            // The entries for the folder itself and its parent must be left out, or the recursion
            // would not end.
            if (recurse && name != u"." && name != u"..") total += dir_size(base + name, cluster, true);
            continue;
        }
        // The high half is widened before the shift; in 32 bits it would be lost, and with it the
        // size of files from 4 GiB up.
        const uint64_t size = (uint64_t(found.file_size_high) << 32) | found.file_size_low;
        // With clusters of 4096 bytes, a file of 5000 bytes has quotient 1 and a remainder, so it
        // counts as 2 clusters or 8192 bytes. A file of 8192 bytes also counts 8192, and an empty
        // one 0.
        total += (size / cluster + (size % cluster != 0 ? 1 : 0)) * cluster;
    } while (win::find_next_file_w(search, &found));
    win::find_close(search);
    return total;
}

void show_page_status(gui::hwnd page, const std::u16string& text, gui::hicon icon, bool allow_next)
{
    // The buttons are set as a whole, so a missing Next flag switches off what an earlier call had
    // switched on.
    page_set_buttons(page, (allow_next ? gui::pswizb_next : 0) | back_unless_first());
    gui::send_message_w(gui::get_dlg_item(page, id_status_icon), gui::stm_setimage, gui::image_icon,
                        reinterpret_cast<gui::lparam>(icon));
    page_show(page, id_status_icon, true);
    gui::set_window_text_w(gui::get_dlg_item(page, id_status_text), text.c_str());
    page_show(page, id_status_text, true);
}

void check_install_dir(gui::hwnd page, const std::u16string& dir, const std::u16string& existing_dir,
                       gui::hicon icon, bool beep)
{
    const install_settings& s = settings();
    // The page starts from the passing state, so a folder that meets every test needs no further
    // call and an old message does not linger.
    page_set_buttons(page, gui::pswizb_next | back_unless_first());
    page_show(page, id_status_icon, false);
    page_show(page, id_status_text, false);

    // Both sides get a trailing backslash, so "C:\Setup" and "c:\setup\" count as the same folder.
    // The comparison is one of text: two different spellings of one folder do not match.
    if (equal_ignoring_case(with_trailing_backslash(dir), with_trailing_backslash(s.program_dir))) {
        refuse(page, cl::ml.get("instdir_src_dst"), icon, beep);
        return;
    }
    if (win::get_drive_type_w(drive_root(dir).c_str()) != win::drive_fixed) {
        cl::trace_format(&cl::msg_tracer, "Selected directory %? is not on a fixed drive.\n", dir);
        refuse(page, cl::format(cl::ml.get("instdir_drivetype").c_str(), cl::ml.get("product")), icon, beep);
        return;
    }
    uint32_t sectors = 0, bytes = 0, free_clusters = 0, clusters = 0;
    uint64_t free = 0;
    // The space test is made only when both queries succeed; otherwise the checks go on without
    // it. The product, for example 8 sectors of 512 bytes giving 4096, must not be 0 because
    // dir_size divides by it.
    if (win::get_disk_free_space_w(drive_root(s.program_dir).c_str(), &sectors, &bytes, &free_clusters, &clusters) &&
        uint64_t(sectors) * bytes != 0 &&
        win::get_disk_free_space_ex_w(with_trailing_backslash(dir).c_str(), &free, nullptr, nullptr)) {
        const uint64_t required = dir_size(s.program_dir, uint64_t(sectors) * bytes, true);
        cl::trace_format(&cl::msg_tracer,
                         "%'? mbytes available in selected installation directory %? (%'? mbytes required).\n",
                         mebibytes_rounded_up(free), dir, mebibytes_rounded_up(required));
        // Exact byte counts are compared, not the rounded figures of the trace, and a folder with
        // just enough room passes.
        if (free < required) {
            refuse(page, cl::format(cl::ml.get("instdir_space").c_str(), required, free), icon, beep);
            return;
        }
    }
    const std::u16string windows = cl::windows_dir();
    // Sharing a drive with either the old installation or Windows is enough to end without a
    // message.
    if (same_drive(dir, existing_dir) || same_drive(dir, windows)) return;
    cl::trace_format(&cl::msg_tracer,
                     "Installation directory %? is not recommended: should be either the old directory %? or a "
                     "directory on the drive of the Windows directory %?.\n",
                     dir, existing_dir, windows);
    user32_icons& icons = process_user32_icons();
    // This is advice and not a refusal, so Next stays on. The first two characters of the Windows
    // path, such as "C:", name the drive in the text.
    show_page_status(page, cl::format(cl::ml.get("instdir_system_recommended").c_str(), windows.substr(0, 2)),
                     icons.small[0], true);
    if (beep) gui::message_beep(gui::mb_iconwarning);
}

bool browse_for_folder(gui::hwnd owner, const std::u16string& title, std::u16string& path)
{
    // The new dialog style needs COM on this thread. The result is kept because only a successful
    // call, including one on a thread already initialised, may be matched by co_uninitialize.
    const com::hresult init = com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    shell::item_id_list* root = nullptr;
    shell::sh_get_special_folder_location(owner, shell::csidl_drives, &root);
    char16_t display_name[win::max_path] = {};
    shell::browse_info_w info;
    info.owner = owner;
    info.root = root;
    info.display_name = display_name;
    info.title = title.c_str();
    info.flags = shell::bif_returnonlyfsdirs | shell::bif_newdialogstyle;
    shell::item_id_list* chosen = shell::sh_browse_for_folder_w(&info);
    if (chosen) {
        char16_t folder[win::max_path] = {};
        // When the chosen item has no file system path, path keeps its former value although the
        // function returns true.
        if (shell::sh_get_path_from_id_list_w(chosen, folder)) path = folder;
    }
    // The item list is freed once its path has been read; after that the pointer is only compared
    // with null.
    shell_free(chosen);
    shell_free(root);
    if (!com::failed(init)) com::co_uninitialize();
    return chosen != nullptr;
}

intptr_t dp_select_dir(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l)
{
    const install_settings& s = settings();
    // Handled before the data is fetched, because keep_page_data is what attaches the data to the
    // page.
    if (message == gui::wm_initdialog) {
        crash_mark_dlg("dp_select_dir-INIT");
        // The first page whatever the wizard's type.
        if (keep_page_data(page, l) && s.skip_inst_welcome && s.skip_inst_license && s.skip_restore_point)
            center_window(nullptr, sheet_of_page(page));
        return 1;
    }
    wizard_data* data = page_data(page);
    if (!data) return 0;
    if (message == gui::wm_command) {
        // The low word of the parameter is the control's identifier; the high word holds the
        // notification code and is left out of the comparison.
        if ((w & 0xFFFF) != id_directory_change) return 0;
        crash_mark_dlg("dp_select_dir-change_btn");
        std::u16string title = gui::window_text(page);
        // The minimum keeps resize from lengthening a short title with null characters.
        title.resize(std::min<size_t>(title.size(), title_limit));
        // A cancelled browser changes nothing, so the edit field and the status stay as they were.
        // After a choice the check may beep, which it does not do on activation.
        if (browse_for_folder(page, title, data->install_dir)) {
            gui::set_window_text_w(gui::get_dlg_item(page, id_directory_edit), data->install_dir.c_str());
            check_install_dir(page, data->install_dir, data->existing_dir, process_user32_icons().small[2], true);
        }
        return 1;
    }
    const auto* n = reinterpret_cast<const gui::nmhdr*>(l);
    // The parameter points to a notification header only for wm_notify, so the message is tested
    // before n is read.
    if (message != gui::wm_notify || !n) return 0;
    switch (n->code) {
    case gui::psn_setactive:
        crash_mark_dlg("dp_select_dir-SETACTIVE");
        data->current_page = page_directory;
        // The check is repeated at each activation, since the free space may have changed while
        // another page was shown.
        check_install_dir(page, data->install_dir, data->existing_dir, process_user32_icons().small[0], false);
        return 1;
    case gui::psn_killactive: crash_mark_dlg("dp_select_dir-KILLACTIVE"); return 1;
    default: return 0;
    }
}

}  // namespace setup
