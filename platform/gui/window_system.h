// window_system.h: window classes, windows and their message queues, as the
// programs call them: one queue per thread, windows owned by the thread that
// made them, z-order with a topmost band, capture, hover tracking, keyboard
// state, cursors, the foreground window, monitors and system metrics.
#pragma once

#include <cstdint>

#include "platform/fonts/font_families.h"
#include "platform/gui/window_types.h"

namespace gui {

// Classes. register_class_ex_w answers the class atom or 0
// (error_class_already_exists for a name already registered by this
// instance). unregister_class_w takes a name or an atom (make_int_atom) and
// refuses while windows of the class exist (error_class_has_windows).
atom register_class_ex_w(const wnd_class_ex_w* cls);
bool unregister_class_w(const char16_t* name_or_atom, hinstance instance);
// The class values of a window: a negative index is gcl_style, gclp_hicon,
// gclp_hiconsm, gclp_hbrbackground, gclp_hcursor, gclp_wndproc or gcw_atom;
// a non-negative one is an offset into the class's extra bytes (8 bytes
// read or written; 0 beyond them, with error_invalid_parameter).
uintptr_t get_class_long_ptr_w(hwnd window, int32_t index);
uintptr_t set_class_long_ptr_w(hwnd window, int32_t index, uintptr_t value);
uint32_t get_class_long_w(hwnd window, int32_t offset);
uint32_t set_class_long_w(hwnd window, int32_t offset, uint32_t value);
// The window's values: gwl_style, gwl_exstyle, gwlp_wndproc, gwlp_userdata
// or an offset into the window's extra bytes. Setting gwl_exstyle changes
// layering and click-through at once.
intptr_t get_window_long_ptr_w(hwnd window, int32_t index);
intptr_t set_window_long_ptr_w(hwnd window, int32_t index, intptr_t value);

// Windows. The class is a name or an atom. A top-level window's parent
// argument is its owner; ws_child makes it a child of the parent. Sends
// wm_nccreate and wm_create (a zero answer to the first, -1 to the second
// fails the creation).
hwnd create_window_ex_w(uint32_t ex_style, const char16_t* class_name, const char16_t* title, uint32_t style,
                        int32_t x, int32_t y, int32_t cx, int32_t cy, hwnd parent, hmenu menu, hinstance instance,
                        void* param);
// Only on the window's own thread (error_access_denied otherwise); sends
// wm_destroy and wm_ncdestroy, destroys owned and child windows first.
bool destroy_window(hwnd window);
lresult def_window_proc_w(hwnd window, uint32_t message, wparam w, lparam l);
bool is_window(hwnd window);
bool is_window_visible(hwnd window);
hwnd get_parent(hwnd window);
uint32_t get_window_thread_id(hwnd window);
uint32_t get_current_thread_id();

// Queues. post_message_w to a window puts the message into its thread's
// queue (from any thread; false when the window or its thread is gone);
// hwnd_broadcast posts to every top-level window; a null window posts to
// the caller's own queue. send_message_w calls the window procedure, on the
// window's thread: another thread's caller waits (serving messages sent to
// itself meanwhile).
bool post_message_w(hwnd window, uint32_t message, wparam w, lparam l);
bool post_thread_message_w(uint32_t thread_id, uint32_t message, wparam w, lparam l);
lresult send_message_w(hwnd window, uint32_t message, wparam w, lparam l);
void post_quit_message(int32_t exit_code);
// get_message_w waits for a message (answering 0 for wm_quit, -1 for a bad
// window filter); peek_message_w answers at once. A window filter of null
// takes every message of the thread; min and max 0 take every number.
// Pending wm_paint is made when nothing else is queued.
int32_t get_message_w(msg* out, hwnd window, uint32_t min, uint32_t max);
bool peek_message_w(msg* out, hwnd window, uint32_t min, uint32_t max, uint32_t remove);
// Waits until the caller's queue holds something or timeout_ms passed
// (0xFFFFFFFF: no limit); true when something is there.
bool wait_message(uint32_t timeout_ms);
lresult dispatch_message_w(const msg* m);
// Key presses become wm_char for the keys with a character (Esc, Enter,
// Backspace, Tab, space, digits, letters).
bool translate_message(const msg* m);
// No dialog windows exist yet: every message is the caller's to dispatch.
bool is_dialog_message_w(hwnd dialog, msg* m);

// Showing and placing.
bool show_window(hwnd window, int32_t command);
// insert_after: hwnd_top, hwnd_bottom, hwnd_topmost, hwnd_notopmost or a
// window to go behind. From another thread with swp_asyncwindowpos the
// change is queued to the window's thread and done when it takes messages.
bool set_window_pos(hwnd window, hwnd insert_after, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags);
bool move_window(hwnd window, int32_t x, int32_t y, int32_t cx, int32_t cy, bool repaint);
bool get_window_rect(hwnd window, rect* out);
bool get_client_rect(hwnd window, rect* out);
bool client_to_screen(hwnd window, point* p);
bool screen_to_client(hwnd window, point* p);

// Painting: the update region is kept as its bounding rectangle.
bool invalidate_rect(hwnd window, const rect* area, bool erase);
bool validate_rect(hwnd window, const rect* area);
bool get_update_rect(hwnd window, rect* out, bool erase);
hdc begin_paint(hwnd window, paint_struct* ps);
bool end_paint(hwnd window, const paint_struct* ps);

// Mouse and keyboard state.
hwnd set_capture(hwnd window);
bool release_capture();
hwnd get_capture();
// Leave tracking: wm_mouseleave is posted once the cursor is no longer over
// the window. Exported as "_TrackMouseEvent" of the in-process COMCTL32.DLL.
bool track_mouse_event(track_mouse_event_t* request);
bool get_cursor_pos(point* out);
bool set_cursor_pos(int32_t x, int32_t y);
// High bit set while the key is down, low bit toggled by each press.
int16_t get_key_state(int32_t vk);
int16_t get_async_key_state(int32_t vk);
hcursor load_cursor_w(hinstance instance, const char16_t* name);
hcursor set_cursor(hcursor cursor);
hcursor get_cursor();

// Windows by place and name.
hwnd get_foreground_window();
bool set_foreground_window(hwnd window);
hwnd find_window_a(const char* class_name, const char* title);
hwnd find_window_ex_a(hwnd parent, hwnd after, const char* class_name, const char* title);
// The visible, enabled window at a screen point, deepest child included;
// click-through windows (layered and transparent) and fully transparent
// pixels of layered windows let the point through.
hwnd window_from_point(point p);
// The child of parent at a point in parent's client coordinates: the parent
// itself when no child is there, null when the point is outside the parent.
hwnd child_window_from_point_ex(hwnd parent, point p, uint32_t flags);
using wnd_enum_proc = bool (*)(hwnd window, lparam l);
// Top-level windows: this process's front to back, then those of other
// processes on the machine root.
bool enum_windows(wnd_enum_proc proc, lparam l);
int32_t get_class_name_a(hwnd window, char* out, int32_t size);

// Screen.
int32_t get_system_metrics(int32_t index);

// NONCLIENTMETRICSW with the padded border width (504 bytes).
struct nonclient_metrics_w {
    uint32_t size;
    int32_t border_width, scroll_width, scroll_height, caption_width, caption_height;
    logfont_w caption_font;
    int32_t sm_caption_width, sm_caption_height;
    logfont_w sm_caption_font;
    int32_t menu_width, menu_height;
    logfont_w menu_font, status_font, message_font;
    int32_t padded_border_width;
};
static_assert(sizeof(nonclient_metrics_w) == 504);
inline constexpr uint32_t spi_getworkarea = 0x0030, spi_getnonclientmetrics = 0x0029;
// SystemParametersInfoW for the non-client metrics: param and the
// structure's size must both be 504 (or 500, without the padded border);
// and for the primary screen's work area (a rect). Other actions are
// refused with ERROR_INVALID_PARAMETER.
bool system_parameters_info_w(uint32_t action, uint32_t param, void* out, uint32_t win_ini);
using monitor_enum_proc = bool (*)(hmonitor monitor, hdc dc, rect* area, lparam l);
hmonitor monitor_from_point(point p, uint32_t flags);
hmonitor monitor_from_rect(const rect* r, uint32_t flags);
hmonitor monitor_from_window(hwnd window, uint32_t flags);
bool get_monitor_info_w(hmonitor monitor, monitor_info_ex_w* info);
bool enum_display_monitors(hdc dc, const rect* clip, monitor_enum_proc proc, lparam l);

// RegisterWindowMessageA: one number from 0xC000 on per name (ASCII case
// ignored), the same in every thread.
uint32_t register_window_message_a(const char* name);

}  // namespace gui
