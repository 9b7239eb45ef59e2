// neighbours_standin.h: what the menus call of the status-window list and of
// the update check before those exist: their operations with the least
// behaviour (no status window, nothing to update), each traced once it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace demon {

// The status-window list: no window, so no port is active, shaping reads as
// off and no record asks for its window.
bool any_port_active();
int32_t shaping_state_of_ports();
bool any_port_window_open();
int32_t status_window_count();
std::u16string port_name_by_index(int32_t index);
bool status_window_exists_open(std::u16string_view port_name, bool& open);
void open_status_window_by_name(std::u16string_view port_name);
void close_status_window_by_name(std::u16string_view port_name);
void default_position_by_name(std::u16string_view port_name);
// The window's skin file as its host ini keeps it; empty without a window.
std::u16string status_window_skin_file(std::u16string_view port_name);
// The shared settings of the status windows and their application to every
// window (none).
void set_auto_arrange(int32_t value);
void apply_click_through_all();
void apply_topmost_all();
void set_auto_hide_all(bool auto_hide);

// The update check: its menu commands and pages.
void toggle_update_beta();
void toggle_update_settings_ini();
void menu_check_update_now();
void show_downgrade_window();
void open_analyzer();
void open_traffic_shaping_info();

}  // namespace demon
