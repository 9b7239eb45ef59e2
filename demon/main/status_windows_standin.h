// status_windows_standin.h: the status-window list as the main window and
// its port-list update call it, until the status windows exist: its lock
// and operations, with no window ever in the list.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace skin {
class skin_window;
}

namespace demon {

// The status-window list's lock; the port list lives under it too.
std::mutex& status_window_list_lock();

// Posted to the main window by the port-list update for a new port.
void add_status_window(uint8_t* record);
// The list's windows: none yet.
bool status_window_shows(const uint8_t* record);
void update_status_windows();
void rearrange_if_auto();
void status_windows_tick();
void raise_status_windows();
bool all_status_windows_open();
void status_window_open(int32_t index, bool open);
// Empties the list (under its lock), then drops the windows outside it.
void clear_status_windows();
// The status windows' last value update (tick count), 0 for never.
uint32_t last_status_value_update();
// A full-screen application is in front.
bool fullscreen_state();
void set_any_port_window_open(bool open);
// Lookups of the list: none.
std::shared_ptr<skin::skin_window> status_window_holder(int32_t index);
std::shared_ptr<skin::skin_window> find_status_window_by_name(std::u16string_view name);
// Replaces a port's window with one of another skin: no port has one.
void reload_status_window(std::u16string_view port_name, std::u16string_view skin);

// What the automation object asks of the list: the number of windows, a
// window's port name (empty without one), a copy of its status record
// (zeros without one), opening or closing it (all windows when the index
// names none), its display timer's uses, and the reset of those uses when
// the object goes.
inline constexpr size_t status_record_size = 2328;
int32_t status_window_count();
std::u16string port_name_by_index(int32_t index);
void status_record_by_index(int32_t index, uint8_t* out);
void status_window_open(int32_t index, bool show, bool automatic);
void port_disp_timer(int32_t index, bool start);
void remember_open_windows();

}  // namespace demon
