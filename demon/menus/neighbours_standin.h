// neighbours_standin.h: what the menus call of the status-window list before
// it exists: its operations with the least behaviour (no status window),
// each traced once it runs. The window count and port names are the
// automation object's stand-ins (status_windows_standin.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "demon/main/status_windows_standin.h"

namespace demon {

// The status-window list: no window, so no port is active, shaping reads as
// off and no record asks for its window.
bool any_port_active();
int32_t shaping_state_of_ports();
bool any_port_window_open();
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

}  // namespace demon
