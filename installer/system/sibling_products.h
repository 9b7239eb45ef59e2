// sibling_products.h: the maker's other products as setup meets them: Tumo,
// whose traffic shaping the installation switches off (and the
// uninstallation on again) in its tumo.ini, found by asking its running
// monitor window for its folder; and the separate tool mordat, which setup
// offers to remove and whose password it offers to take over.
#pragma once

#include <string>

#include "platform/gui/window_types.h"

namespace setup {

// The private query of Tumo's monitor window: sent with this wparam and
// the reply window in lparam; the answer is a WM_COPYDATA of this kind
// holding a 260-byte record (a path, then the marker at byte 256).
inline constexpr uint32_t tumo_dir_request = 0x0400 + 3;
inline constexpr uintptr_t tumo_dir_request_tag = 0x4711;
inline constexpr uintptr_t tumo_dir_reply_kind = 2069;
inline constexpr uint32_t tumo_dir_reply_marker = 0xDEADBEEF;
inline constexpr size_t tumo_dir_reply_size = 260;

// Tumo's folder with its trailing backslash; false when no monitor window
// answered with a complete record or the path names no folder.
bool get_tumo_dir(std::u16string& dir);
// The reply window's procedure: keeps the record of a WM_COPYDATA of the
// reply kind.
gui::lresult copydata_wnd_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l);
// Switch Tumo's shaping off or on again in its tumo.ini; true when Tumo was
// found and every change was written. A folder without tumo.ini is left
// without one.
bool disable_tumo_traffic_shaping();
bool enable_tumo_traffic_shaping();
// The value of an option ("-x80=") in an option line: the option counts at
// the start of the line or after white space, and not when a letter follows
// it; its value runs to the next white space.
bool cmdline_option_value(std::u16string_view line, std::u16string_view option, std::u16string& value);
// Asks, when mordat is installed, whether to remove it and whether to take
// over its password. Always true.
bool detect_mordat(bool& remove, bool& take_password);

}  // namespace setup
