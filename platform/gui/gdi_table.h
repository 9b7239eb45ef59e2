// gdi_table.h: how the folder's other object files (sections, device
// contexts, image loading) put bitmaps into the handle table and reach
// their rows.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/gui/gdi_objects.h"

namespace gui {

// The rows of a new bitmap: width_bytes (a multiple of 4) each, bottom-up
// unless top_down.
struct bitmap_rows {
    int32_t width = 0, height = 0;
    uint16_t bits_pixel = 32;
    bool dib_section = false;
    bool top_down = false;
    std::vector<uint8_t> bits;
};

// A bitmap as it stands in the table while a caller holds it.
struct bitmap_view {
    int32_t width, height;
    uint16_t bits_pixel;
    int32_t width_bytes;
    bool top_down;
    bool dib_section;
    uint8_t* bits;
};

// Null (invalid parameter) when the rows do not fit the size, or when the
// quota is used up.
hbitmap insert_bitmap(bitmap_rows rows);
// Calls use while the bitmap stays in the table; false for a handle that is
// no bitmap.
bool with_bitmap(hgdiobj handle, const std::function<void(bitmap_view)>& use);

}  // namespace gui
