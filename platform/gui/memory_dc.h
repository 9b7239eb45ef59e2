// memory_dc.h: device-independent sections: the 32-bit pixel buffers that
// skins draw into, selected into the memory contexts of window_dc.h.
#pragma once

#include <cstdint>

#include "platform/gui/gdi_objects.h"
#include "platform/gui/window_dc.h"

namespace gui {

inline constexpr uint32_t bi_rgb = 0;

// Largest side and pixel count of a bitmap this layer makes (1 GiB of
// 32-bit pixels would pass any caller's arithmetic but not its memory).
inline constexpr int32_t max_bitmap_side = 32768;
inline constexpr int64_t max_bitmap_pixels = int64_t(1) << 26;

// CreateDIBSection for 32 bits per pixel, uncompressed: zeroed pixels that
// stay where *bits points until the section is deleted. Other depths, a
// size of 0 or one above the limits fail (null, invalid parameter).
hbitmap create_dib_section(hdc dc, const bitmap_info_header* header, uint32_t usage, void** bits);

// The bitmap a context holds now (the default bitmap when none was selected).
inline hgdiobj current_bitmap(hdc dc)
{
    return get_current_object(dc, obj_bitmap);
}

}  // namespace gui
