// window_types.h: the values and records of the window system: handles,
// message numbers, styles, flags and the structures the window calls take,
// in the platform's 64-bit layouts where the callers copy them byte for byte.
#pragma once

#include <cstdint>

#include "platform/gui/gdi_objects.h"

namespace gui {

// Defines the plain data that passes between window code and its callers, with no state beyond
// constants. The four object types are only declared here, so code that sees just this header can
// pass, store and compare such handles but not look inside them. A msg carries one event as two
// pointer-sized parameters; make_lparam packs a pair of 16-bit values into one of them, and loword
// and hiword take it apart again. Records with a leading size field fill it in by default, and
// static_assert stops the build when a member change alters the total size of those records.
struct window_object;
struct dc_object;
struct cursor_object;
struct monitor_object;
using hwnd = window_object*;
using hdc = dc_object*;
using hcursor = cursor_object*;
using hmonitor = monitor_object*;
using hmenu = void*;
using hbrush = void*;
using hinstance = void*;
using atom = uint16_t;
using wparam = uintptr_t;
using lparam = intptr_t;
using lresult = intptr_t;

using wnd_proc = lresult (*)(hwnd window, uint32_t message, wparam w, lparam l);

struct point {
    int32_t x = 0, y = 0;
};
struct size {
    int32_t cx = 0, cy = 0;
};
// right and bottom lie one past the last column and row, so widths need no added 1: left 10 and
// right 30 give 20 columns, 10 to 29.
struct rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};
inline int32_t rect_width(const rect& r) { return r.right - r.left; }
inline int32_t rect_height(const rect& r) { return r.bottom - r.top; }
// Inverted rectangles count as empty too, so this test belongs before any use of rect_width or
// rect_height, which go negative for them.
inline bool rect_empty(const rect& r) { return r.right <= r.left || r.bottom <= r.top; }
// The left and top edges are inside, the right and bottom edges outside. Of two rectangles sharing
// an edge at x = 100, only the right one takes a point there, and an empty rectangle takes none.
inline bool point_in_rect(const rect& r, point p)
{
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

struct msg {
    hwnd window = nullptr;
    uint32_t message = 0;
    wparam w = 0;
    lparam l = 0;
    uint32_t time = 0;
    point pt;
};

// The low and high 16-bit halves of a message parameter and their packing.
inline uint16_t loword(uintptr_t v) { return uint16_t(v & 0xFFFF); }
// Bits 32 and up are dropped. The result is unsigned, so a signed coordinate must go through
// int16_t first: 0xFFFB reads as 65531, and as -5 after the cast.
inline uint16_t hiword(uintptr_t v) { return uint16_t((v >> 16) & 0xFFFF); }
// Both halves are masked because the sign bits of a negative lo would otherwise overwrite hi.
// make_lparam(-5, 10) gives 0x000AFFFB. The packing is done in uint32_t, so the upper 32 bits of
// the result stay zero even when hi is negative. Values outside 16 bits lose their upper part.
inline lparam make_lparam(int32_t lo, int32_t hi)
{
    return lparam((uint32_t(hi & 0xFFFF) << 16) | uint32_t(lo & 0xFFFF));
}

// WNDCLASSEXW (80 bytes). name is a text or, with its upper bits clear, an
// atom (as MAKEINTATOM gives).
struct wnd_class_ex_w {
    uint32_t size = 80;
    uint32_t style = 0;
    wnd_proc proc = nullptr;
    int32_t cls_extra = 0;
    int32_t wnd_extra = 0;
    hinstance instance = nullptr;
    hicon icon = nullptr;
    hcursor cursor = nullptr;
    hbrush background = nullptr;
    const char16_t* menu_name = nullptr;
    const char16_t* class_name = nullptr;
    hicon small_icon = nullptr;
};
static_assert(sizeof(wnd_class_ex_w) == 80);

// The result is a number in a pointer's clothing, at most 0xFFFF, and must never be read as text.
// Whoever receives a class name has to check for clear upper bits before dereferencing it.
inline const char16_t* make_int_atom(atom a) { return reinterpret_cast<const char16_t*>(uintptr_t(a)); }

struct create_struct_w {
    void* create_params = nullptr;
    hinstance instance = nullptr;
    hmenu menu = nullptr;
    hwnd parent = nullptr;
    // Height comes before width and y before x, as in the platform's CREATESTRUCTW; keep this
    // order, and mind it when initialising by position.
    int32_t cy = 0, cx = 0, y = 0, x = 0;
    // Signed here although the style constants are unsigned: a style with ws_popup (0x80000000)
    // reads as negative, so test bits with a mask and don't compare magnitudes.
    int32_t style = 0;
    const char16_t* name = nullptr;
    const char16_t* class_name = nullptr;
    uint32_t ex_style = 0;
};

struct paint_struct {
    hdc dc = nullptr;
    // The flags are int32_t because the platform's BOOL takes four bytes; a bool would change the
    // layout.
    int32_t erase = 0;
    rect paint;
    int32_t restore = 0, inc_update = 0;
    uint8_t reserved[32] = {};
};

// BLENDFUNCTION: constant alpha scales the source, alpha_format 1 says the
// source has premultiplied per-pixel alpha.
struct blend_function {
    uint8_t blend_op = 0;
    uint8_t blend_flags = 0;
    // 255 leaves the source at full strength, 0 makes it vanish.
    uint8_t source_constant_alpha = 255;
    uint8_t alpha_format = 0;
};
inline constexpr uint8_t ac_src_over = 0;
inline constexpr uint8_t ac_src_alpha = 1;
inline constexpr uint32_t ulw_colorkey = 1;
inline constexpr uint32_t ulw_alpha = 2;
inline constexpr uint32_t ulw_opaque = 4;

// TRACKMOUSEEVENT (24 bytes).
struct track_mouse_event_t {
    uint32_t size = 24;
    uint32_t flags = 0;
    hwnd track = nullptr;
    uint32_t hover_time = 0;
};
// The members add up to 20 bytes (4 + 4 + 8 + 4); the pointer's 8-byte alignment rounds this up to
// 24.
static_assert(sizeof(track_mouse_event_t) == 24);
inline constexpr uint32_t tme_hover = 1;
inline constexpr uint32_t tme_leave = 2;
inline constexpr uint32_t tme_cancel = 0x80000000;

// NOTIFYICONDATAW in its full size (976 bytes).
struct notify_icon_data_w {
    uint32_t size = 976;
    // Four bytes of padding precede this pointer, and four more precede icon, which puts tip at
    // byte 40.
    hwnd window = nullptr;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t callback_message = 0;
    hicon icon = nullptr;
    // The 128 units include the terminating zero, leaving 127 for text.
    char16_t tip[128] = {};
    uint32_t state = 0, state_mask = 0;
    char16_t info[256] = {};
    uint32_t timeout_or_version = 0;
    char16_t info_title[64] = {};
    uint32_t info_flags = 0;
    uint8_t guid_item[16] = {};
    hicon balloon_icon = nullptr;
};
static_assert(sizeof(notify_icon_data_w) == 976);
inline constexpr uint32_t nim_add = 0, nim_modify = 1, nim_delete = 2;
// These bits say which of callback_message, icon and tip are filled in, and may be combined: 7
// means all three. The nim values above are plain codes, not bits.
inline constexpr uint32_t nif_message = 1, nif_icon = 2, nif_tip = 4;

// MONITORINFOEXW (104 bytes; a caller may give the 40-byte MONITORINFO).
struct monitor_info_ex_w {
    uint32_t size = 104;
    rect monitor;
    rect work;
    uint32_t flags = 0;
    // Starts at byte 40 (4 + 16 + 16 + 4), just past the end of the short form. Write it only when
    // size says 104, or a caller's 40-byte buffer is overrun.
    char16_t device[32] = {};
};
static_assert(sizeof(monitor_info_ex_w) == 104);
inline constexpr uint32_t monitorinfof_primary = 1;
inline constexpr uint32_t monitor_defaulttonull = 0, monitor_defaulttoprimary = 1, monitor_defaulttonearest = 2;

// Messages.
inline constexpr uint32_t wm_null = 0x0000, wm_create = 0x0001, wm_destroy = 0x0002, wm_move = 0x0003,
                          wm_size = 0x0005, wm_activate = 0x0006, wm_paint = 0x000F, wm_close = 0x0010,
                          wm_queryendsession = 0x0011, wm_quit = 0x0012, wm_endsession = 0x0016,
                          wm_showwindow = 0x0018, wm_windowposchanged = 0x0047, wm_contextmenu = 0x007B,
                          wm_displaychange = 0x007E,
                          wm_nccreate = 0x0081, wm_ncdestroy = 0x0082, wm_keydown = 0x0100, wm_keyup = 0x0101,
                          wm_char = 0x0102, wm_timer = 0x0113, wm_initmenupopup = 0x0117, wm_mousemove = 0x0200,
                          wm_lbuttondown = 0x0201, wm_lbuttonup = 0x0202, wm_lbuttondblclk = 0x0203,
                          wm_rbuttondown = 0x0204, wm_rbuttonup = 0x0205, wm_mbuttondown = 0x0207,
                          wm_mbuttonup = 0x0208, wm_exitmenuloop = 0x0212, wm_capturechanged = 0x0215,
                          wm_mouseleave = 0x02A3, wm_user = 0x0400, wm_app = 0x8000;
inline constexpr uint32_t endsession_closeapp = 1, endsession_logoff = 0x80000000;

// Modifier and button bits of mouse messages.
inline constexpr uint32_t mk_lbutton = 1, mk_rbutton = 2, mk_shift = 4, mk_control = 8, mk_mbutton = 0x10;

// Virtual keys.
inline constexpr uint32_t vk_lbutton = 0x01, vk_rbutton = 0x02, vk_mbutton = 0x04, vk_back = 0x08, vk_tab = 0x09,
                          vk_return = 0x0D, vk_shift = 0x10, vk_control = 0x11, vk_menu = 0x12,
                          vk_escape = 0x1B, vk_space = 0x20, vk_lshift = 0xA0, vk_rshift = 0xA1,
                          vk_lcontrol = 0xA2, vk_rcontrol = 0xA3;

// Class styles.
inline constexpr uint32_t cs_vredraw = 0x1, cs_hredraw = 0x2, cs_dblclks = 0x8, cs_noclose = 0x200;
// Window styles.
inline constexpr uint32_t ws_popup = 0x80000000, ws_child = 0x40000000, ws_visible = 0x10000000,
                          ws_disabled = 0x08000000, ws_overlappedwindow = 0x00CF0000;
// Extended styles are a separate set of bits from the window styles and must not be mixed with
// them: ws_ex_noactivate has the same value as ws_disabled.
inline constexpr uint32_t ws_ex_topmost = 0x8, ws_ex_transparent = 0x20, ws_ex_toolwindow = 0x80,
                          ws_ex_layered = 0x80000, ws_ex_noactivate = 0x08000000;

// This is the lowest int32_t, -2147483648. Compare against it before doing arithmetic on a
// position or size, since adding a negative number to it overflows.
inline constexpr int32_t cw_usedefault = int32_t(0x80000000);

// Indexes of the class and window long values.
inline constexpr int32_t gcl_style = -26, gclp_hicon = -14, gclp_hiconsm = -34, gclp_hbrbackground = -10,
                         gclp_hcursor = -12, gclp_wndproc = -24, gcw_atom = -32;
inline constexpr int32_t gwl_style = -16, gwl_exstyle = -20, gwlp_wndproc = -4, gwlp_userdata = -21;

// ShowWindow commands.
inline constexpr int32_t sw_hide = 0, sw_shownormal = 1, sw_showminimized = 2, sw_showmaximized = 3,
                         sw_shownoactivate = 4, sw_show = 5, sw_minimize = 6, sw_showminnoactive = 7,
                         sw_showna = 8, sw_restore = 9;

// SetWindowPos.
inline const hwnd hwnd_top = nullptr;
// These special values are markers, not windows, so compare against them before dereferencing an
// insert_after handle. They are const and not constexpr because reinterpret_cast is not allowed in
// a constant expression. Since hwnd_top is null, a null insert_after means the top; swp_nozorder
// is what leaves the order alone.
inline const hwnd hwnd_bottom = reinterpret_cast<hwnd>(uintptr_t(1));
// Going through intptr_t sets all 64 bits; a 32-bit unsigned -1 would give 0x00000000FFFFFFFF,
// which does not compare equal.
inline const hwnd hwnd_topmost = reinterpret_cast<hwnd>(intptr_t(-1));
inline const hwnd hwnd_notopmost = reinterpret_cast<hwnd>(intptr_t(-2));
inline const hwnd hwnd_broadcast = reinterpret_cast<hwnd>(uintptr_t(0xFFFF));
inline constexpr uint32_t swp_nosize = 0x1, swp_nomove = 0x2, swp_nozorder = 0x4, swp_noactivate = 0x10,
                          swp_showwindow = 0x40, swp_hidewindow = 0x80, swp_noownerzorder = 0x200,
                          swp_asyncwindowpos = 0x4000;

// PeekMessage.
inline constexpr uint32_t pm_noremove = 0, pm_remove = 1;

// ChildWindowFromPointEx.
inline constexpr uint32_t cwp_all = 0, cwp_skipinvisible = 1, cwp_skipdisabled = 2, cwp_skiptransparent = 4;

// GetSystemMetrics.
inline constexpr int32_t sm_cxscreen = 0, sm_cyscreen = 1, sm_cxvscroll = 2, sm_cxicon = 11, sm_cyicon = 12,
                         sm_cxsmicon = 49, sm_cysmicon = 50, sm_cxdrag = 68, sm_cydrag = 69, sm_xvirtualscreen = 76,
                         sm_yvirtualscreen = 77, sm_cxvirtualscreen = 78, sm_cyvirtualscreen = 79,
                         sm_cmonitors = 80;

// GetDeviceCaps.
inline constexpr int32_t horzres = 8, vertres = 10, bitspixel = 12, planes = 14, logpixelsx = 88,
                         logpixelsy = 90;

// Stock cursors (LoadCursor with no module).
inline constexpr uint32_t idc_arrow = 32512, idc_ibeam = 32513, idc_wait = 32514, idc_cross = 32515,
                          idc_sizeall = 32646, idc_hand = 32649;

// Errors the window calls set.
inline constexpr uint32_t error_invalid_window_handle = 1400;
inline constexpr uint32_t error_class_already_exists = 1410;
inline constexpr uint32_t error_class_does_not_exist = 1411;
inline constexpr uint32_t error_class_has_windows = 1412;
inline constexpr uint32_t error_window_of_other_thread = 1408;
// The platform's code for creating a ws_child window without a parent.
inline constexpr uint32_t error_tlw_with_wschild = 1406;

}  // namespace gui
