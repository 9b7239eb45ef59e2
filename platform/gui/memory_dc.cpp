// memory_dc.cpp: 32-bit sections in the bitmap table and a small table of
// memory DCs, each holding the bitmap last selected into it.
#include "platform/gui/memory_dc.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/gui/gdi_table.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

struct dc_table {
    std::mutex lock;
    std::map<uintptr_t, hgdiobj> selected;   // DC key to its bitmap
    uintptr_t next = 0x7000004;
};

dc_table& dcs()
{
    static dc_table* t = new dc_table;   // DCs may outlive static destruction
    return *t;
}

// Never in the bitmap table, never null: the stock bitmap of a fresh DC.
int stock_bitmap_tag;

bool fits(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && width <= max_bitmap_side && height <= max_bitmap_side &&
           width * height <= max_bitmap_pixels;
}

}  // namespace

hgdiobj default_dc_bitmap() { return &stock_bitmap_tag; }

hbitmap create_dib_section(hdc, const bitmap_info_header* header, uint32_t usage, void** bits)
{
    if (bits) *bits = nullptr;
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
    if (section && bits) with_bitmap(section, [&](bitmap_view v) { *bits = v.bits; });
    return section;
}

hdc create_compatible_dc(hdc dc)
{
    std::lock_guard<std::mutex> guard(dcs().lock);
    if (dc && !dcs().selected.count(reinterpret_cast<uintptr_t>(dc))) {
        win::set_last_error(win::error_invalid_handle);
        return nullptr;
    }
    const uintptr_t key = dcs().next;
    dcs().next += 4;
    dcs().selected.emplace(key, default_dc_bitmap());
    return reinterpret_cast<hdc>(key);
}

hgdiobj select_object(hdc dc, hgdiobj object)
{
    if (object != default_dc_bitmap() && !with_bitmap(object, [](bitmap_view) {})) return nullptr;
    std::lock_guard<std::mutex> guard(dcs().lock);
    auto it = dcs().selected.find(reinterpret_cast<uintptr_t>(dc));
    if (it == dcs().selected.end()) {
        win::set_last_error(win::error_invalid_handle);
        return nullptr;
    }
    hgdiobj previous = it->second;
    it->second = object;
    return previous;
}

hgdiobj current_bitmap(hdc dc)
{
    std::lock_guard<std::mutex> guard(dcs().lock);
    auto it = dcs().selected.find(reinterpret_cast<uintptr_t>(dc));
    return it == dcs().selected.end() ? nullptr : it->second;
}

bool delete_dc(hdc dc)
{
    std::lock_guard<std::mutex> guard(dcs().lock);
    if (dcs().selected.erase(reinterpret_cast<uintptr_t>(dc))) return true;
    win::set_last_error(win::error_invalid_handle);
    return false;
}

uint32_t dc_count()
{
    std::lock_guard<std::mutex> guard(dcs().lock);
    return uint32_t(dcs().selected.size());
}

int32_t get_di_bits(hdc, hbitmap bitmap, uint32_t start_scan, uint32_t lines, void* bits,
                    bitmap_info_header* header, uint32_t usage)
{
    if (!header || header->bit_count != 32 || header->compression != bi_rgb || usage != dib_rgb_colors) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    int32_t copied = 0;
    const bool known = with_bitmap(bitmap, [&](bitmap_view v) {
        if (v.bits_pixel != 32 || header->width != v.width || !bits) return;
        const bool want_top_down = header->height < 0;
        const int64_t rows = v.height;
        for (int64_t n = 0; n < int64_t(lines) && int64_t(start_scan) + n < rows; ++n) {
            // Scan line s counts from the bottom of the picture.
            const int64_t scan = int64_t(start_scan) + n;
            const int64_t picture_row = rows - 1 - scan;   // from the top
            const int64_t stored = v.top_down ? picture_row : rows - 1 - picture_row;
            const int64_t out_row = want_top_down ? int64_t(lines) - 1 - n : n;
            std::memcpy(static_cast<uint8_t*>(bits) + out_row * int64_t(v.width) * 4,
                        v.bits + stored * v.width_bytes, size_t(v.width) * 4);
            ++copied;
        }
    });
    if (!known) return 0;
    if (!copied) win::set_last_error(win::error_invalid_parameter);
    return copied;
}

}  // namespace gui
