// gdi_objects.h: bitmaps, icons and fonts as the graphics device interface
// hands them out: opaque handles to objects in a per-process table, copied,
// queried and freed by the calls below.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/fonts/font_families.h"
#include "platform/gui/icon_file.h"

namespace gui {

struct bitmap_object;
struct icon_object;
struct font_object;
using hbitmap = bitmap_object*;
using hicon = icon_object*;
using hfont = font_object*;
using hgdiobj = void*;

// Live objects a process may hold, as the platform's default quota.
inline constexpr uint32_t gdi_object_quota = 10000;

// BITMAP in its 64-bit layout. bits is set only for a device-independent
// section; rows are then bottom-up (top-down for a section made with a
// negative height), each width_bytes long (a multiple of 4).
struct bitmap {
    int32_t type;
    int32_t width;
    int32_t height;
    int32_t width_bytes;
    uint16_t planes;
    uint16_t bits_pixel;
    void* bits;
};
static_assert(sizeof(bitmap) == 32);

// ICONINFOEXW in its 64-bit layout; the caller sets size to 1080. The two
// bitmaps are new objects that the caller deletes.
struct icon_info_ex {
    uint32_t size;
    int32_t icon;
    uint32_t x_hotspot;
    uint32_t y_hotspot;
    hbitmap mask;
    hbitmap color;
    uint16_t res_id;
    char16_t module_name[260];
    char16_t res_name[260];
};
static_assert(sizeof(icon_info_ex) == 1080);

inline constexpr uint32_t image_bitmap = 0;
inline constexpr uint32_t lr_createdibsection = 0x2000;

// An icon made from a decoded image: a 32-bit colour bitmap and a 1-bit
// mask, both device-dependent. Null when the quota is used up.
hicon create_icon(const icon_image& image);
bool destroy_icon(hicon icon);
bool get_icon_info_ex_w(hicon icon, icon_info_ex* info);

// Copies a bitmap (type image_bitmap); with lr_createdibsection the copy is
// a device-independent section of the same depth. cx and cy of 0 keep the
// size; other sizes are not offered. Null on failure.
void* copy_image(void* image, uint32_t type, int32_t cx, int32_t cy, uint32_t flags);
static_assert(sizeof(logfont_w) == 92);

// A font by its description: face name, height in pixels (negative: the
// characters' height; positive: the cell's), weight (700 bold). The face is
// looked up when text is drawn, so any name is accepted. Null for a missing
// description or when the quota is used up.
hfont create_font_indirect_w(const logfont_w* font);

// For a bitmap: fills a bitmap record when size allows one and answers its
// size; for a font likewise its description; 0 for anything else.
int32_t get_object_w(hgdiobj object, int32_t size, void* out);
bool delete_object(hgdiobj object);

// Objects alive now (tests look for leaks with it).
uint32_t gdi_object_count();

}  // namespace gui
