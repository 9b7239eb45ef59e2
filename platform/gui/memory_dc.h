// memory_dc.h: device-independent sections and memory device contexts: the
// 32-bit pixel buffers that skins draw into, the DC a bitmap is selected
// into, and GetDIBits of a bitmap as 32-bit rows.
#pragma once

#include <cstdint>

#include "platform/gui/gdi_objects.h"

namespace gui {

struct dc_object;
using hdc = dc_object*;

// BITMAPINFOHEADER; a negative height asks for top-down rows.
struct bitmap_info_header {
    uint32_t size = 40;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 1;
    uint16_t bit_count = 32;
    uint32_t compression = 0;
    uint32_t size_image = 0;
    int32_t x_pels_per_meter = 0;
    int32_t y_pels_per_meter = 0;
    uint32_t clr_used = 0;
    uint32_t clr_important = 0;
};
static_assert(sizeof(bitmap_info_header) == 40);

inline constexpr uint32_t dib_rgb_colors = 0;
inline constexpr uint32_t bi_rgb = 0;

// Largest side and pixel count of a bitmap this layer makes (1 GiB of
// 32-bit pixels would pass any caller's arithmetic but not its memory).
inline constexpr int32_t max_bitmap_side = 32768;
inline constexpr int64_t max_bitmap_pixels = int64_t(1) << 26;

// CreateDIBSection for 32 bits per pixel, uncompressed: zeroed pixels that
// stay where *bits points until the section is deleted. Other depths, a
// size of 0 or one above the limits fail (null, invalid parameter).
hbitmap create_dib_section(hdc dc, const bitmap_info_header* header, uint32_t usage, void** bits);

// CreateCompatibleDC: a memory DC holding the default 1x1 bitmap. dc may be
// null (the screen) or another DC.
hdc create_compatible_dc(hdc dc);
// SelectObject of a bitmap into a memory DC: answers the bitmap held
// before, null when the DC or the bitmap is unknown.
hgdiobj select_object(hdc dc, hgdiobj object);
bool delete_dc(hdc dc);
// The bitmap a DC holds now (the default bitmap when none was selected).
hgdiobj current_bitmap(hdc dc);
// The default bitmap of every new memory DC: a stock object, never deleted.
hgdiobj default_dc_bitmap();
uint32_t dc_count();

// GetDIBits of lines rows from start_scan into bits as 32-bit pixels
// (header: 32 bits, uncompressed; a negative height gives top-down rows);
// a bitmap of 1, 4, 8, 16, 24 or 32 bits. Answers the rows copied, 0 on
// failure.
int32_t get_di_bits(hdc dc, hbitmap bitmap, uint32_t start_scan, uint32_t lines, void* bits,
                    bitmap_info_header* header, uint32_t usage);

}  // namespace gui
