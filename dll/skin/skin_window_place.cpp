// skin_window_place.cpp: which skin a window loads (the given path, the
// host's saved choice or a built-in skin) and what the loader sets up around
// the parse (current folder, topmost, click-through, auto-hide), and the
// window's position saved and restored per monitor.
#include <cstring>

#include "common/file/files.h"
#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/strutil/path.h"
#include "common/sysinfo/os_info.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "platform/gui/dialog.h"
#include "platform/gui/window_system.h"
#include "platform/win32/path/current_dir.h"

namespace skin {

namespace {

constexpr uint32_t current_dir_limit = 512;

// The current directory while a skin's relative bitmap names resolve.
class current_dir_keeper {
public:
    current_dir_keeper()
    {
        const uint32_t n = win::get_current_directory_w(current_dir_limit, saved);
        if (n == 0 || n >= current_dir_limit) saved[0] = 0;
    }
    ~current_dir_keeper()
    {
        if (saved[0]) win::set_current_directory_w(saved);
    }
    current_dir_keeper(const current_dir_keeper&) = delete;
    current_dir_keeper& operator=(const current_dir_keeper&) = delete;
    static void enter_folder_of(const std::u16string& path)
    {
        const std::u16string folder = cl::path_dir(path);
        if (!folder.empty()) win::set_current_directory_w(folder.c_str());
    }

private:
    char16_t saved[current_dir_limit] = {};
};

// "_" width "x" height of a monitor rectangle ("_0x0" for none).
std::u16string monitor_suffix(const gui::rect& r)
{
    return cl::format(u"_%dx%d", r.right - r.left, r.bottom - r.top);
}

std::vector<std::u16string> words_of(const std::u16string& text)
{
    std::vector<std::u16string> words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t begin = text.find_first_not_of(u' ', at);
        if (begin == std::u16string::npos) break;
        const size_t end = std::min(text.find(u' ', begin), text.size());
        words.push_back(text.substr(begin, end - begin));
        at = end;
    }
    return words;
}

}  // namespace

bool skin_window::load(std::u16string_view requested, const std::shared_ptr<skin_window>& self)
{
    cl::cached_ini* ini = helper->host_ini;
    refresh_period = helper->refresh_period;
    skin_type = helper->skin_type;
    std::u16string path(requested);
    if (path.empty() && ini) ini->get_string(host_section, u"skinfile", path);
    if (!path.empty() && cl::is_relative_path(path)) path = helper->skins_folder + path;

    current_dir_keeper keeper;
    current_dir_keeper::enter_folder_of(path);
    if (cl::path_dir(path).empty() || !cl::file_exists(path)) {
        const uint32_t version = helper->os_version ? helper->os_version : cl::os_record().version;
        bool found = false;
        for (const builtin_skin& row : builtin_skins) {
            if (row.lowest_version > version) continue;
            path = helper->skins_folder + row.path;
            current_dir_keeper::enter_folder_of(path);
            if (cl::file_exists(path)) {
                found = true;
                break;
            }
        }
        if (!found) {
            // A host without a desktop (the service's remote skins) turns
            // error boxes off: a box there would wait for an answer that
            // cannot come.
            const std::u16string text = u"Unable to open skin INI-file\n" + path;
            cl::trace_msg_w(text + u"\n");
            if (error_boxes)
                gui::message_box_w(nullptr, text.c_str(), u"Error loading skin", gui::mb_ok | gui::mb_iconwarning);
            return false;
        }
    }
    // A host that retries at every pass: a skin that failed is parsed
    // again only when a file it read changed. A parse of a large skin
    // costs the host as much as the passes leave it.
    failed_skins* const failures = helper->known_failures;
    if (failures && failures->unchanged(path)) return false;
    files_read.clear();
    note_file_read(path);
    try {
        create(path);
    } catch (const skin_error& e) {
        report_error(e);
        if (failures) failures->remember(path, std::move(files_read));
        files_read.clear();
        return false;
    }
    if (failures) failures->forget(path);

    if (helper->desktop_windows && !create_screen_window()) return false;
    set_topmost(!ini || ini->get_int(u"All", u"topmost", 1) != 0);
    set_click_through(helper->click_through_setting() != 0);
    const int32_t hide = ini ? ini->get_int(u"All", u"autohide", helper->autohide_default) : helper->autohide_default;
    auto_hide = hide != 0;
    // A remote window writes nothing to the host's ini: the service makes
    // one for any picture request, also one that another site's page sends.
    if (cl::cached_ini* report = helper->report_ini ? helper->report_ini : ini; report && !remote)
        report->put_string(u"All", u"last_autohide", cl::format(u"%d", hide), true);
    restore_position(self);
    if (ini && !remote) {
        std::u16string stored;
        ini->get_string(host_section, u"skinfile", stored);
        if (stored != path) ini->put_string(host_section, u"skinfile", path, true);
    }
    return true;
}

void skin_window::restore_position(const std::shared_ptr<skin_window>& self)
{
    cl::cached_ini* ini = helper->host_ini;
    if (!helper->arranges_instead_of_restoring() && ini) {
        std::u16string device;
        ini->get_string(host_section, skin_name + u"window_monitor", device);
        gui::rect monitor{};
        const bool found = helper->find_monitor_rect(device, monitor);
        if (!found) monitor = gui::rect{};
        std::u16string text;
        ini->get_string(host_section, skin_name + u"_window_rel" + monitor_suffix(monitor), text);
        const std::vector<std::u16string> words = words_of(text);
        if (words.size() == 3) {
            const int32_t x = cl::str_to_int(words[0], false), y = cl::str_to_int(words[1], false);
            const uint32_t corner = uint32_t(cl::str_to_int(words[2], false));
            if (found && corner <= 3) {
                const int32_t ox = corner == 1 || corner == 2 ? monitor.right : monitor.left;
                const int32_t oy = corner >= 2 ? monitor.bottom : monitor.top;
                const gui::rect place{ox + x, oy + y, ox + x + width, oy + y + height};
                if (gui::monitor_from_rect(&place, gui::monitor_defaulttonull)) {
                    move_to(place.left, place.top);
                    return;
                }
            }
        }
    }
    helper->status_window_arrange(self);
}

void skin_window::save_position()
{
    cl::cached_ini* ini = helper->host_ini;
    if (!ini || !hwnd) return;
    const gui::hmonitor monitor = gui::monitor_from_window(hwnd, gui::monitor_defaulttonull);
    if (!monitor) return;
    gui::monitor_info_ex_w info;
    std::u16string device;
    if (gui::get_monitor_info_w(monitor, &info))
        device.assign(info.device, std::char_traits<char16_t>::length(info.device));
    ini->put_string(host_section, skin_name + u"window_monitor", device, true);
    gui::rect r{};
    if (!gui::get_window_rect(hwnd, &r)) r = area;
    int32_t x = r.left, y = r.top;
    const int32_t corner = helper->nearest_work_area_corner(*this, x, y);
    const std::u16string text = cl::format(u"%d %d %d", x, y, corner);
    ini->put_string(host_section, skin_name + u"_window_rel", text, true);
    gui::rect monitor_rect{};
    if (!helper->find_monitor_rect(device, monitor_rect)) monitor_rect = gui::rect{};
    ini->put_string(host_section, skin_name + u"_window_rel" + monitor_suffix(monitor_rect), text, true);
}

void skin_window::on_drag_end()
{
    helper->auto_arrange_off();
    if (helper->windows_locked()) {
        if (drag_start.left || drag_start.top || drag_start.right || drag_start.bottom)
            move_to(drag_start.left, drag_start.top);
        return;
    }
    save_position();
}

}  // namespace skin
