// window_dc.h: device contexts of windows, the screen and memory, and the
// calls that put pixels on the screen: BitBlt, UpdateLayeredWindow with
// per-pixel alpha, GetDIBits, and CreateIcon from raw bits. Pixels of
// memory contexts live in 32-bit device-independent sections.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gui/window_types.h"

namespace gui {

// BITMAPINFOHEADER; a negative height asks for rows top-down.
struct bitmap_info_header {
    uint32_t size = 40;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 1;
    uint16_t bit_count = 32;
    uint32_t compression = 0;   // BI_RGB
    uint32_t size_image = 0;
    int32_t x_pels_per_meter = 0, y_pels_per_meter = 0;
    uint32_t clr_used = 0, clr_important = 0;
};
static_assert(sizeof(bitmap_info_header) == 40);

inline constexpr uint32_t obj_bitmap = 7;
inline constexpr uint32_t srccopy = 0x00CC0020;
inline constexpr uint32_t dib_rgb_colors = 0;

// A window's context (null: the screen's); release_dc gives it back.
hdc get_dc(hwnd window);
int32_t release_dc(hwnd window, hdc dc);
// A memory context; its pixels are those of the bitmap selected into it,
// at first the default bitmap. dc may be null (the screen) or a context.
hdc create_compatible_dc(hdc dc);
bool delete_dc(hdc dc);
// Selects a bitmap into a memory context and answers the one it replaces
// (the default bitmap the first time); selects a font into any context and
// answers the font it replaces (the stock system font the first time).
// Null for an unknown context or object.
hgdiobj select_object(hdc dc, hgdiobj object);
// The font every context starts with: a stock object, never deleted; text
// measured with it uses the dialog font.
hgdiobj system_font();
// DrawTextW as far as measuring goes: with dt_calcrect the rectangle's right
// and bottom are set so that the single line of text (count characters, -1:
// up to its end) fits it in the context's font, and the height is answered.
// Nothing is drawn: without dt_calcrect the call fails (0).
inline constexpr uint32_t dt_singleline = 0x20, dt_calcrect = 0x400, dt_noprefix = 0x800;
int32_t draw_text_w(hdc dc, const char16_t* text, int32_t count, rect* r, uint32_t format);
// The selected bitmap (type obj_bitmap).
hgdiobj get_current_object(hdc dc, uint32_t type);
// The default bitmap of every new memory context: a stock object, never
// deleted, holding no pixels.
hgdiobj default_dc_bitmap();
// Memory contexts that exist now.
uint32_t dc_count();
int32_t get_device_caps(hdc dc, int32_t index);

// A 32-bit section of width × height pixels, all zero; bits receives its
// rows (bottom-up, width × 4 bytes each). Null when out of objects.
hbitmap create_dib_section_32(int32_t width, int32_t height, void** bits);

// Copies cx × cy pixels (srccopy only) between memory contexts, from one
// onto a window (the window shows them opaque), or from a window or the
// screen into memory.
bool bit_blt(hdc dst, int32_t x, int32_t y, int32_t cx, int32_t cy, hdc src, int32_t sx, int32_t sy, uint32_t rop);
// A layered window's picture: position and size when given, then size's
// pixels of src from src_point on, composed on the screen with their
// premultiplied alpha (ulw_alpha with ac_src_alpha) scaled by the constant
// alpha. False for a window without the layered style.
bool update_layered_window(hwnd window, hdc dst, const point* position, const size* area, hdc src,
                           const point* src_point, uint32_t color_key, const blend_function* blend, uint32_t flags);
// Rows start .. start + lines of a 32-bit bitmap as 32-bit BI_RGB pixels,
// top-down for a negative height in info; answers the rows copied. dc may
// be null (the screen's).
int32_t get_di_bits(hdc dc, hbitmap bitmap, uint32_t start, uint32_t lines, void* bits, bitmap_info_header* info,
                    uint32_t usage);

// CreateIcon: an AND mask of 1 bit per pixel (rows of whole 16-bit words,
// 1 transparent) and colour bits of 32 (blue, green, red, alpha) or 16
// (5-6-5) bits per pixel, rows top-down.
hicon create_icon(hinstance instance, int32_t width, int32_t height, uint8_t planes, uint8_t bits_pixel,
                  const uint8_t* and_bits, const uint8_t* xor_bits);
// The colour pixels of an icon (blue, green, red, alpha; rows top-down);
// empty for a handle that is not an icon.
std::vector<uint32_t> icon_pixels(hicon icon, int32_t* width, int32_t* height);

}  // namespace gui
