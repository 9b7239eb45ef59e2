// status_commands.cpp: the status-window queries and settings of the menus.
#include "demon/menus/status_commands.h"

#include "common/ini/cached_ini.h"
#include "dll/skin/skin_window.h"

namespace demon {

bool status_window_exists_open(std::u16string_view port_name, bool& open)
{
    const window_ref w = find_status_window_by_name(port_name);
    // open is written even when no window is found, so the caller never reads a stale value. The
    // result tells a closed window (true, open false) from a missing one (false).
    open = w && w->is_visible();
    return w != nullptr;
}

std::u16string status_window_skin_file(std::u16string_view port_name)
{
    const window_ref w = find_status_window_by_name(port_name);
    std::u16string file;
    if (w && w->host_ini) w->host_ini->get_string(w->host_section, u"skinfile", file);
    return file;
}

void set_auto_hide_all(bool auto_hide)
{
    // Each window is locked only while its own flag is written.
    for (const window_ref& w : status_windows_copy()) {
        std::lock_guard<std::recursive_mutex> guard(w->window_lock);
        w->auto_hide = auto_hide;
    }
}

}  // namespace demon
