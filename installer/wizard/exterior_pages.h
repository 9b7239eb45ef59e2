// exterior_pages.h: the procedures of the welcome and finish pages and the
// helpers every page procedure uses: centring the sheet, the system icons
// of USER32.DLL.
#pragma once

#include <cstdint>

#include "platform/gui/gdi_objects.h"
#include "platform/gui/window_types.h"

namespace setup {

intptr_t dp_welcome_page(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l);
intptr_t dp_finish_page(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l);

// Moves window (unresized) so that it is centred on reference; a null
// reference is the desktop (the primary screen).
bool center_window(gui::hwnd reference, gui::hwnd window);

// The process's four small and four large USER32.DLL icons from icon index
// 1 on (position n is icon index n + 1), extracted once.
struct user32_icons {
    gui::hicon small[4] = {};
    gui::hicon large[4] = {};
    bool loaded = false;
};
void load_user32_icon(user32_icons& icons);
user32_icons& process_user32_icons();

// The sheet window of a page.
gui::hwnd sheet_of_page(gui::hwnd page);

}  // namespace setup
