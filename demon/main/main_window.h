// main_window.h: the tray program's hidden main window "KORVALUNE CLASS",
// the two small windows that stand in for it (while the session is away, and
// in a second instance that forwards a text), the tray icon, the message
// loop, the one-second tick with the port-list update, and the session and
// device notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/window/taskbar_icon.h"
#include "common/window/window.h"
#include "demon/main/status_windows.h"
#include "platform/gui/device_notify.h"

namespace demon {

inline constexpr uint32_t msg_show_calibration = 0x8001, msg_context_menu = 0x8002;

class _speed_wnd : public cl::window {
public:
    gui::lresult wnd_proc(uint32_t message, gui::wparam w, gui::lparam l) override;
    // The program's shutdown.
    void on_destroy() override;

    gui::hdevnotify device_notification = nullptr;
};

class _user_switch_wnd : public cl::window {
public:
    gui::lresult wnd_proc(uint32_t message, gui::wparam w, gui::lparam l) override;
    void on_destroy() override;
};

// A second instance's window that waits for the running instance's answer.
class cdw : public cl::window {
public:
    gui::lresult wnd_proc(uint32_t message, gui::wparam w, gui::lparam l) override;
};

class _statwin_icon : public cl::taskbar_icon {
public:
    void on_lbuttondown(gui::wparam w, gui::lparam l) override;
    void on_rbuttondown(gui::wparam w, gui::lparam l) override;
    void on_lbuttondblclk(gui::wparam w, gui::lparam l) override;
};

// Runs the thread's messages until WM_QUIT, then the window's end-of-loop
// operation (on_destroy).
int message_loop(cl::window& w);

// Writes both ini files back, then shows the main menu at the cursor.
int show_context_menu();

// WTSRegisterSessionNotification from WTSAPI32.DLL, bound once; nothing when
// the library or the function is missing.
bool register_session_notification(gui::hwnd window);
void unregister_session_notification(gui::hwnd window);
// Binds the two functions anew (tests make the library present or absent).
void rebind_session_functions();
bool register_device_notification(_speed_wnd& w);

// The status records of the driver, 2328 bytes each.
inline constexpr uint32_t stat_info_size = 2328;
inline constexpr size_t stat_info_window_open = 4, stat_info_window_opened = 8, stat_info_active = 236,
                        stat_info_port_name = 1222;

std::vector<port_entry> port_list();
void clear_port_list();
// Where the update finds the shares: the driver link by default; tests give
// their own records.
void set_share_mapper(std::function<uint64_t(std::string_view name)> mapper);

void one_second_tick();
// The unload test and the port-list update.
void handle_window_event();
// Makes every status window load its skin anew on the next tick.
void refresh_skins();
// Forgets the values written last for last_winopen and last_fullscreen.
void forget_written_tick_values();

}  // namespace demon
