// headless_menu.h: the user of the headless screen at a popup menu or
// message box: tests script what each menu loop chooses and read what every
// loop offered, or let the user answer through the screen's input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/window_types.h"

namespace gui {

// One item as a menu showed it; a submenu that dropped down during the loop
// holds the items it showed then.
struct menu_item_record {
    std::u16string text;
    bool separator = false, checked = false, grayed = false, is_default = false, popup = false;
    bool opened = false;
    std::vector<menu_item_record> submenu;
};

struct menu_track_record {
    uint32_t flags = 0;
    point at;
    hwnd owner = nullptr;
    std::vector<menu_item_record> items;
    uint32_t chosen = 0;   // the id chosen, 0 when dismissed
};

// Each script entry serves one menu loop, in order: a path of item texts,
// the submenus to open and then the item to choose; an empty path (or no
// entry left) dismisses the menu. A path that names no item, a greyed item
// or a submenu as its last step dismisses the menu too, after opening what
// it could.
void headless_menu_script(std::vector<std::vector<std::u16string>> tracks);
// Menu loops take the user's input from the headless screen (as they
// always do on an X server) instead of the script; the owner is sent
// WM_ENTERIDLE whenever the loop waits for input.
void headless_menu_interactive(bool on);
// Message boxes wait for the user on the headless screen too (as they
// always do on an X server) instead of the recorder answering.
void headless_message_box_interactive(bool on);
// The loops run since the last reset, oldest first (at most the last 64).
std::vector<menu_track_record> headless_menu_tracks();
// The value GetSystemMetrics(SM_MENUDROPALIGNMENT) answers (0 by default).
void headless_set_menu_drop_alignment(int32_t value);
// Clears script, records, the drop alignment, the process layout and the
// interactive mode.
void headless_menu_reset();

}  // namespace gui
