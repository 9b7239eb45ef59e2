// memory_dc.cpp: 32-bit sections in the bitmap table.
#include "platform/gui/memory_dc.h"

#include <cstring>

#include "platform/gui/gdi_table.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// Checks a section request, builds its zeroed pixel rows and moves them into the bitmap table,
// whose entry then holds the memory behind the returned handle.
bool fits(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= max_bitmap_side && height <= max_bitmap_side &&
           width * height <= max_bitmap_pixels;
}

}  // namespace

hbitmap create_dib_section(hdc, const bitmap_info_header* header, uint32_t usage, void** bits)
{
    if (bits) *bits = nullptr;
    // INT32_MIN is refused before the height is negated, as its positive counterpart does not fit
    // 32 bits. A height of -600 passes as 600 rows stored top down.
    if (!header || header->size < sizeof(bitmap_info_header) || header->bit_count != 32 ||
        header->compression != bi_rgb || usage != dib_rgb_colors || header->height == INT32_MIN ||
        !fits(header->width, header->height < 0 ? -int64_t(header->height) : header->height)) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    bitmap_rows rows;
    rows.width = header->width;
    rows.height = header->height < 0 ? -header->height : header->height;
    rows.dib_section = true;
    rows.top_down = header->height < 0;
    rows.bits.assign(size_t(rows.width) * size_t(rows.height) * 4, 0);
    const hbitmap section = insert_bitmap(std::move(rows));
    // Asked of the table, since rows was moved from and no longer has the pixels.
    if (section && bits) with_bitmap(section, [&](bitmap_view v) { *bits = v.bits; });
    return section;
}

}  // namespace gui
