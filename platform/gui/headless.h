// headless.h: the screen of the headless window system as tests and tools
// drive it: its monitors and taskbar, input from the user, the composed
// screen image and the notification area's icons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/window_types.h"

namespace gui {

// Monitors as rectangles of the virtual screen, the first the primary one;
// the taskbar ("Shell_TrayWnd", with its notification area) spans the
// bottom taskbar_height pixels of the primary monitor, whose work area ends
// above it. The default is one 1920 × 1080 monitor with a 40-pixel taskbar.
void headless_set_screen(const std::vector<rect>& monitors, int32_t taskbar_height);
// The same with the taskbar along another edge of the primary monitor,
// taskbar_height pixels thick; the work area leaves that strip out.
enum class taskbar_edge { left, top, right, bottom };
void headless_set_screen(const std::vector<rect>& monitors, int32_t taskbar_height, taskbar_edge edge);
void headless_set_bits_per_pixel(int32_t bits);
// Back to the default screen (on an X server: its monitors), cursor at
// (0, 0), no key or button down, no capture, an empty notification area
// that accepts every call.
void headless_reset();

// User input: the cursor moves, a button (0 left, 1 right, 2 middle) or a
// key changes. The messages go to the capture window, else to the window
// under the cursor (buttons and moves) or the foreground window (keys), in
// that window's thread's queue; a left or right press activates its
// top-level window.
void headless_mouse_move(int32_t x, int32_t y);
void headless_mouse_button(uint32_t button, bool down);
void headless_key(uint32_t vk, bool down);

// The virtual screen composed from the desktop colour and the visible
// top-level windows back to front (layered ones with their alpha); pixels
// are blue, green, red, alpha from the low byte up, rows top-down.
struct screen_image {
    rect area;
    std::vector<uint32_t> pixels;
};
screen_image headless_screen_image();
// What one window shows: its pixels with its visible children drawn over
// them (premultiplied, its own size).
screen_image headless_window_image(hwnd window);

// The notification area: its icons in the order added, how many calls it
// took, and faults a test asks for.
struct notify_icon_record {
    hwnd window = nullptr;
    uint32_t id = 0;
    uint32_t callback_message = 0;
    hicon icon = nullptr;
    std::u16string tip;
};
std::vector<notify_icon_record> headless_notify_icons();
uint32_t headless_notify_calls();
// The next count NIM_ADD calls fail.
void headless_notify_fail_adds(uint32_t count);
// The shell starts again: the icons are gone and every top-level window is
// posted the registered message "TaskbarCreated".
void headless_shell_restart();

}  // namespace gui
