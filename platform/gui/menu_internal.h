// menu_internal.h: what the interactive menu loop takes from the menu table
// (internal to platform/gui).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/headless_menu.h"
#include "platform/gui/window_types.h"

namespace gui::detail {

// What the menu shows now, its submenus unopened.
std::vector<menu_item_record> menu_snapshot(hmenu menu);
// The id (command id, or submenu handle for a popup) of the item at a
// position; false past the end.
bool menu_item_id(hmenu menu, size_t position, uintptr_t& id);
// The loop with the user at the pointer and keyboard: popups drawn on
// layered windows, submenus cascading, a click outside dismissing. Sends
// the owner wm_initmenupopup before each menu shows and wm_enteridle
// whenever the loop waits for input. Answers the chosen id, 0 when
// dismissed; fills the record's items.
uint32_t run_menu_loop(hmenu menu, uint32_t flags, point at, hwnd owner, bool notify, menu_track_record& record);

}  // namespace gui::detail
