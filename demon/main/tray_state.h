// tray_state.h: what the tray program keeps for its whole run: its folders,
// its ini files, the flags that the start-up, the main window and the
// driver link set for one another, and the main window itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/ini/cached_ini.h"
#include "platform/gui/window_types.h"
#include "platform/win32/sync/handle_table.h"

namespace demon {

class _speed_wnd;
class _statwin_icon;

struct tray_state {
    // Folders, each with a trailing backslash, and the versioned product key.
    std::u16string install_dir, data_dir, user_dir, product_key;

    cl::cached_ini global_ini, user_ini, branding_ini, install_ini, version_ini;

    // Set by the session disconnect, the driver retry and the language
    // change; cleared by menu_exit. Read when the main loop has ended.
    std::atomic<bool> restart{false};
    std::atomic<bool> session_wait{false};
    std::atomic<bool> driver_open{false};
    bool power_trace = false;           // [param] func_trace
    bool auto_hide_default = true;      // [param] auto_hide_default
    bool logitech_enabled = false;      // user_data.ini [logitech] enabled
    bool test_allowed = false;          // user_data.ini [All] test_allowed
    bool session_registered = false;    // WTSRegisterSessionNotification succeeded

    uint32_t ui_thread = 0;
    int32_t show_command = 0;
    std::string command_line;           // the narrow command line after the program name

    win::handle instance_mutex = nullptr;   // "Global\Korvalune loaded", while held
    win::handle device_mutex = nullptr;     // "Korvalune device access", while held
    gui::hicon small_icon = nullptr, large_icon = nullptr;
    gui::hcursor hand_cursor = nullptr;
    _speed_wnd* main_window = nullptr;
    _statwin_icon* tray_icon = nullptr;
};

tray_state& tray();

inline constexpr char16_t main_window_class[] = u"KORVALUNE CLASS";
inline constexpr char16_t product_name_key[] = u"korvalune";

}  // namespace demon
