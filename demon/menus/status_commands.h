// status_commands.h: what the menus ask of the status windows beyond the
// list's own operations: whether a port's window exists and is open, the
// skin file its host ini names, and the auto-hide flag of every window.
#pragma once

#include <string>
#include <string_view>

#include "demon/main/status_windows.h"

namespace demon {

// False without a window of that port; open tells whether it shows.
bool status_window_exists_open(std::u16string_view port_name, bool& open);
// The window's skin file as its host ini keeps it ([<window name>]
// skinfile); empty without a window.
std::u16string status_window_skin_file(std::u16string_view port_name);
// Sets the auto-hide flag of every window (the list copied under its lock).
void set_auto_hide_all(bool auto_hide);

}  // namespace demon
