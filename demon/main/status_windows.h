// status_windows.h: the tray program's status windows, one skinned window
// per port of the driver: the list with its lock, lookups and visitors, the
// window settings of user_data.ini, placement on the monitors' work areas
// with automatic arrangement and gliding, click-through and hover,
// topmost, and the record of full-screen store apps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dll/skin/skin_window.h"
#include "dll/web/status_record.h"
#include "platform/gui/window_types.h"

namespace cl {
class cached_ini;
}

namespace demon {

using window_ref = std::shared_ptr<skin::skin_window>;

// A port of the driver as the last change of the port list found it.
struct port_entry {
    uint8_t* record = nullptr;
    std::u16string name;   // without a trailing MAC address
};

// The list's lock; the port list of the main window lives under it too.
// Nothing calls into a window, the skin engine or an ini file while
// holding it.
std::mutex& status_window_list_lock();
// The list copied under its lock, for a visit outside it.
std::vector<window_ref> status_windows_copy();

// The window settings, user_data.ini [All]; read at start-up and written
// by the menus' actions.
struct status_window_settings {
    std::atomic<int32_t> autoarrange{1};   // bit 0 on, bit 1 stack from the top
    std::atomic<int32_t> click_through{0};   // 0 off, 1 on, 2 automatic
    std::atomic<int32_t> click_through_time{3};   // ticks
    std::atomic<bool> hide_on_fullscreen{true};
    std::atomic<bool> per_monitor_fullscreen{true};
    std::atomic<bool> window_lock{false};
    std::atomic<bool> show_on_metro_apps{true};
    std::atomic<cl::cached_ini*> user_ini{nullptr};   // where the actions write
};
status_window_settings& window_settings();
// Back to the built-in defaults (a new run, a test).
void reset_status_window_settings();
void load_status_window_settings(cl::cached_ini& user_ini);

// Lookups.
class status_window_holder {
public:
    explicit status_window_holder(int32_t index);
    void open(bool show, bool automatic);
    explicit operator bool() const { return window != nullptr; }
    skin::skin_window* operator->() const { return window.get(); }

    int32_t index;
    window_ref window;   // empty for a negative or too large index
};
window_ref find_status_window_by_name(std::u16string_view name);
window_ref find_status_window_by_hwnd(gui::hwnd window);
int32_t status_window_count();
std::u16string port_name_by_index(int32_t index);
// Zeros when there is no window or it has no record.
void status_record_by_index(int32_t index, web::stat_info& out);

// Opening and closing; automatic for the driver's wish.
void status_window_open(int32_t index, bool show, bool automatic = false);
void open_all_status_windows(bool show, bool automatic);
void open_status_window_by_name(std::u16string_view name);
void close_status_window_by_name(std::u16string_view name);
bool all_status_windows_open();

// Creating, replacing, updating.
void add_status_window(uint8_t* record);
void reload_status_window(std::u16string_view port_name, std::u16string_view skin);
void update_status_windows(bool& changed);
bool port_name_matches(const uint8_t* record, const skin::skin_window& window);
// The first position where the saved port list and the active records
// differ in record or name; the shorter length when none does.
size_t first_port_name_mismatch(const std::vector<port_entry>& names, const std::vector<uint8_t*>& records);
// Empties the list under its lock and lets go of the windows outside it;
// skins that failed are parsed again by the next windows.
void clear_status_windows();

// The port-list update's steps, with the list's lock held.
// Takes the windows whose record is not among records out of the list.
std::vector<window_ref> take_windows_of_gone_records_locked(const std::vector<port_entry>& records);
// A window shows the record, or its window's creation is on its way.
bool record_shown_locked(const uint8_t* record);
// Gives the record to the window of the same port; false when none is.
bool give_record_to_same_port_locked(uint8_t* record);
void note_creation_pending_locked(uint8_t* record);

// The display refresh and queries of the automation object.
void port_disp_timer(int32_t index, bool start);
void remember_open_windows();
bool any_port_active();
int32_t shaping_state_of_ports();
bool any_port_window_open();
void set_any_port_window_open(bool open);
// The tick count of the newest value update of any window; 0 for never.
uint32_t last_status_value_update();
// The last full-screen test found an application in front.
bool fullscreen_state();

// The skin list's text helpers.
bool wstr_iequal(std::u16string_view a, std::u16string_view b);
std::u16string skin_desc_before_bar(std::u16string_view description);
std::u16string skin_desc_after_bar(std::u16string_view description);

// The after-calibration advice that a window's automatic opening runs;
// tests replace it to count the calls.
void set_calibration_advice(void (*advice)());
// Told of every reload request before it is carried out (null: none);
// tests of the callers count them.
using reload_observer = void (*)(std::u16string_view port_name, std::u16string_view skin);
void set_reload_observer(reload_observer observer);

// Placement.
struct monitor_record {
    gui::rect monitor;
    gui::rect work;   // reduced by the taskbar
    uint32_t flags = 0;
    std::u16string device;
};
bool operator==(const monitor_record& a, const monitor_record& b);

// The monitors and the taskbar; one lock serialises every reader and
// refresh (the tick, the glide steps, the menus and the skin engine's
// hooks run on three threads).
struct monitor_list {
    std::mutex lock;
    gui::hwnd taskbar = nullptr;
    gui::rect taskbar_rect;
    std::vector<monitor_record> current, previous;
    bool changed = false;
};
monitor_list& status_monitor_list();
// With the list's lock held.
monitor_list& read_taskbar_and_monitors(monitor_list& list);
bool refresh_monitor_list(monitor_list& list, bool compare);
// The monitors as the last refresh found them.
std::vector<monitor_record> current_monitors();

int32_t nearest_work_area_corner(gui::hwnd window, int32_t& x, int32_t& y);
bool find_monitor_rect(std::u16string_view device, gui::rect& out);
void status_window_arrange(const window_ref& window, bool immediate);
void arrange_status_windows();
void rearrange_if_auto();
void set_auto_arrange(int32_t value);
void auto_arrange_off();
void default_position_by_name(std::u16string_view name);
void status_windows_tick();

// Click-through, hover, topmost.
void apply_click_through_all();
void hover_test_all(gui::point cursor);
void apply_topmost_all(bool on);
void raise_all_status_windows();
void raise_status_windows();

// Store apps and the start screen, from the system's app-visibility
// notifications.
void app_visibility_subscribe();
void app_visibility_unsubscribe();
bool app_visibility_subscribed();
bool point_in_fullscreen_rects(gui::point p);
std::vector<gui::rect> fullscreen_app_monitors();
// Forgets the recorded monitors and the start screen (a new run, a test).
void forget_app_visibility();

}  // namespace demon
