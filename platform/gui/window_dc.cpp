// window_dc.cpp: device contexts over windows, the screen and 32-bit
// sections, and the pixel transfers between them. Context handles are keys
// into a table of their own; a stale one is refused.
#include "platform/gui/window_dc.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/gui/dialog_paint.h"
#include "platform/gui/gdi_table.h"
#include "platform/gui/headless.h"
#include "platform/gui/memory_dc.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

using namespace detail;

namespace {

// Never in the bitmap table, never null: the stock bitmap of a fresh
// memory context.
int stock_bitmap_tag;
// Likewise the stock font of every new context.
int stock_font_tag;

// One context as the table stores it. memory decides which members count: a memory context draws
// into bitmap, while the others use window and leave bitmap null.
struct dc_data {
    bool memory = false;
    hwnd window = nullptr;   // null with memory false: the screen
    hgdiobj bitmap = nullptr;
    hgdiobj font = &stock_font_tag;
};

// lock guards both contexts and next. Functions here copy an entry out or change it within one
// short lock, and do not hold this lock together with the window system's lock.
struct dc_table {
    std::mutex lock;
    std::map<uintptr_t, dc_data> contexts;
    // Rises by 4 with each context and is not set back, so the key of a released context is not
    // handed out again and a late use of it misses the table.
    uintptr_t next = 0x40010;
};

dc_table& dcs()
{
    static dc_table* t = new dc_table;   // never destroyed, as the window table
    return *t;
}

// The quota counts window, screen and memory contexts together, so window contexts that are not
// released in time also make create_compatible_dc fail.
hdc add_dc(const dc_data& d)
{
    dc_table& t = dcs();
    std::lock_guard<std::mutex> guard(t.lock);
    if (t.contexts.size() >= gdi_object_quota) {
        win::set_last_error(win::error_not_enough_memory);
        return nullptr;
    }
    const uintptr_t key = t.next;
    t.next += 4;
    t.contexts[key] = d;
    return reinterpret_cast<hdc>(key);
}

// Copies the entry, so callers work on a snapshot without the table's lock; a select_object made
// meanwhile does not show in it. On failure out is left as it was and the last error is set.
bool find_dc(hdc dc, dc_data& out)
{
    dc_table& t = dcs();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.contexts.find(reinterpret_cast<uintptr_t>(dc));
    if (it == t.contexts.end()) {
        win::set_last_error(win::error_invalid_handle);
        return false;
    }
    out = it->second;
    return true;
}

// The pixels of a 32-bit bitmap, row y counted from the top: stored
// bottom-up, or top-down for a section made with a negative height.
struct section_view {
    uint32_t* bits = nullptr;
    int32_t width = 0, height = 0;
    int32_t stride = 0;   // pixels from one stored row to the next
    bool top_down = false;
    // y must lie in 0 .. height - 1; nothing is checked here, so callers clip first. With height
    // 10, row 0 is stored row 9 of a bottom-up bitmap and stored row 0 of a top-down one.
    uint32_t* row(int32_t y) const { return bits + size_t(top_down ? y : height - 1 - y) * size_t(stride); }
};

// Fails for a bitmap without direct pixels or with another depth than 32, and for the stock
// bitmap, which the bitmap table does not hold. It sets no last error of its own.
bool section_of(hgdiobj bitmap, section_view& out)
{
    bool found = false;
    with_bitmap(bitmap, [&](bitmap_view v) {
        if (!v.bits || v.bits_pixel != 32) return;
        // width_bytes counts bytes, stride counts 32-bit pixels, hence the division by 4.
        out = {reinterpret_cast<uint32_t*>(v.bits), v.width, v.height, v.width_bytes / 4, v.top_down};
        found = true;
    });
    return found;
}

// A block of pixels read from a context: top-down rows of cx.
bool read_block(const dc_data& d, int32_t x, int32_t y, int32_t cx, int32_t cy, std::vector<uint32_t>& out)
{
    // The block starts as zeros, and places outside the source are skipped below, so they reach
    // the caller as 0. cx and cy must not be negative, since they are turned into size_t here.
    out.assign(size_t(cx) * size_t(cy), 0);
    if (d.memory) {
        section_view v;
        // A memory context that still holds the default bitmap ends here, as that one has no
        // pixels to read.
        if (!section_of(d.bitmap, v)) return false;
        for (int32_t j = 0; j < cy; ++j)
            for (int32_t i = 0; i < cx; ++i)
                if (x + i >= 0 && x + i < v.width && y + j >= 0 && y + j < v.height)
                    out[size_t(j) * cx + i] = v.row(y + j)[x + i];
        return true;
    }
    // The image comes from the window system as a picture of its own, with the area it covers, so
    // no lock is taken here for the loop below.
    const screen_image img = d.window ? headless_window_image(d.window) : headless_screen_image();
    const int32_t w = rect_width(img.area), h = rect_height(img.area);
    // Screen coordinates of the screen context start at the virtual screen's
    // corner; a window's at its own.
    const int32_t ox = d.window ? 0 : img.area.left, oy = d.window ? 0 : img.area.top;
    for (int32_t j = 0; j < cy; ++j)
        for (int32_t i = 0; i < cx; ++i) {
            const int32_t px = x + i - ox, py = y + j - oy;
            if (px >= 0 && px < w && py >= 0 && py < h) out[size_t(j) * cx + i] = img.pixels[size_t(py) * w + px];
        }
    return true;
}

}  // namespace

hdc get_dc(hwnd window)
{
    // Null passes this test on purpose: it stands for the screen, and the entry then keeps a null
    // window.
    if (window && !is_window(window)) {
        win::set_last_error(error_invalid_window_handle);
        return nullptr;
    }
    dc_data d;
    d.window = window;
    return add_dc(d);
}

// The window argument is not looked at; the context alone decides. Memory contexts are refused
// with 0, as delete_dc is the call that ends them.
int32_t release_dc(hwnd, hdc dc)
{
    dc_data d;
    if (!find_dc(dc, d) || d.memory) return 0;
    dc_table& t = dcs();
    std::lock_guard<std::mutex> guard(t.lock);
    t.contexts.erase(reinterpret_cast<uintptr_t>(dc));
    return 1;
}

hgdiobj default_dc_bitmap()
{
    // Only the address matters: it is compared as a handle, and the int behind it is not read.
    return &stock_bitmap_tag;
}

uint32_t dc_count()
{
    dc_table& t = dcs();
    std::lock_guard<std::mutex> guard(t.lock);
    // Window and screen contexts are left out, although they count towards the quota in add_dc.
    return uint32_t(std::count_if(t.contexts.begin(), t.contexts.end(),
                                  [](const auto& c) { return c.second.memory; }));
}

hdc create_compatible_dc(hdc dc)
{
    dc_data source;
    // The given context is only checked for being known. Nothing is taken over from it, since the
    // pixel format depends on the bitmap selected later.
    if (dc && !find_dc(dc, source)) return nullptr;
    dc_data d;
    d.memory = true;
    d.bitmap = default_dc_bitmap();
    return add_dc(d);
}

// The counterpart of release_dc: window and screen contexts are refused. Only the table entry
// goes; the bitmap and font selected into it remain the caller's to delete.
bool delete_dc(hdc dc)
{
    dc_data d;
    if (!find_dc(dc, d) || !d.memory) return false;
    dc_table& t = dcs();
    std::lock_guard<std::mutex> guard(t.lock);
    t.contexts.erase(reinterpret_cast<uintptr_t>(dc));
    return true;
}

hgdiobj system_font()
{
    return &stock_font_tag;
}

hgdiobj select_object(hdc dc, hgdiobj object)
{
    logfont_w lf{};
    // The kind of object is found by asking for its description: a font answers with exactly the
    // size of a logfont_w. This happens before the table's lock is taken, so the object calls do
    // not run under it.
    if (object == system_font() || (object && get_object_w(object, sizeof lf, &lf) == int32_t(sizeof lf))) {
        dc_table& t = dcs();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.contexts.find(reinterpret_cast<uintptr_t>(dc));
        if (it == t.contexts.end()) {
            win::set_last_error(win::error_invalid_handle);
            return nullptr;
        }
        const hgdiobj previous = it->second.font;
        // Fonts may go into any context, as draw_text_w measures with them for windows too; the
        // memory flag is therefore not tested on this path.
        it->second.font = object;
        return previous;
    }
    gui::bitmap b{};
    // What is not a font must be a bitmap. The default bitmap is let through by its address,
    // because callers put it back before they delete their own and it has no description to ask
    // for.
    if (!object || (object != default_dc_bitmap() && get_object_w(object, sizeof b, &b) != int32_t(sizeof b))) {
        win::set_last_error(win::error_invalid_handle);
        return nullptr;
    }
    dc_table& t = dcs();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.contexts.find(reinterpret_cast<uintptr_t>(dc));
    // Bitmaps go into memory contexts only; a window context has no bitmap to replace.
    if (it == t.contexts.end() || !it->second.memory) {
        win::set_last_error(win::error_invalid_handle);
        return nullptr;
    }
    const hgdiobj previous = it->second.bitmap;
    it->second.bitmap = object;
    return previous;
}

int32_t draw_text_w(hdc dc, const char16_t* text, int32_t count, rect* r, uint32_t format)
{
    dc_data d;
    if (!r || !find_dc(dc, d)) return 0;
    if (!(format & dt_calcrect)) {
        win::set_last_error(win::error_not_supported);
        return 0;
    }
    std::u16string_view line;
    // Null text is measured as an empty line. A negative count needs a terminated string, while
    // any other count is taken as given, with no search for an end.
    if (text) line = count < 0 ? std::u16string_view(text) : std::u16string_view(text, size_t(count));
    // A font deleted meanwhile measures as the dialog font, as it paints.
    logfont_w lf{};
    const bool has_font = d.font != system_font() && get_object_w(d.font, sizeof lf, &lf) == int32_t(sizeof lf);
    const size extent = detail::measure_text_line(has_font ? &lf : nullptr, line);
    // left and top are the caller's and stay; only the far edges move. With left 10 and a text 50
    // wide, right becomes 60.
    r->right = r->left + extent.cx;
    r->bottom = r->top + extent.cy;
    return extent.cy;
}

hgdiobj get_current_object(hdc dc, uint32_t type)
{
    dc_data d;
    // A window or screen context also answers null here, as its entry holds no bitmap.
    if (type != obj_bitmap || !find_dc(dc, d)) return nullptr;
    return d.bitmap;
}

int32_t get_device_caps(hdc dc, int32_t index)
{
    dc_data d;
    if (!find_dc(dc, d)) return 0;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // Needs at least one monitor in the list; headless_set_screen ignores an empty list to keep
    // that so. The context is only checked, so memory contexts get the same answers as the screen.
    const rect& primary = s.monitors.front().area;
    switch (index) {
    case bitspixel: return s.bits_per_pixel;
    case planes: return 1;
    case horzres: return rect_width(primary);
    case vertres: return rect_height(primary);
    case logpixelsx: case logpixelsy: return 96;
    default: return 0;
    }
}

hbitmap create_dib_section_32(int32_t width, int32_t height, void** bits)
{
    // The header's defaults already ask for 32 bits, one plane and no compression, so only the
    // size is filled in.
    bitmap_info_header header;
    header.width = width;
    header.height = height;   // bottom-up rows
    return create_dib_section(nullptr, &header, dib_rgb_colors, bits);
}

bool bit_blt(hdc dst, int32_t x, int32_t y, int32_t cx, int32_t cy, hdc src, int32_t sx, int32_t sy, uint32_t rop)
{
    dc_data to, from;
    if (!find_dc(dst, to) || !find_dc(src, from)) return false;
    // The bound of 16384 a side keeps the temporary block at 16384 × 16384 × 4 bytes, 1 GiB, at
    // most, and keeps negative sizes out of read_block.
    if (rop != srccopy || cx < 0 || cy < 0 || cx > 16384 || cy > 16384) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    std::vector<uint32_t> block;
    // The whole source is read before the first pixel is written, so a copy between overlapping
    // parts of one bitmap does not read its own output.
    if (!read_block(from, sx, sy, cx, cy, block)) return false;
    if (to.memory) {
        section_view v;
        if (!section_of(to.bitmap, v)) return false;
        for (int32_t j = 0; j < cy; ++j)
            for (int32_t i = 0; i < cx; ++i)
                if (x + i >= 0 && x + i < v.width && y + j >= 0 && y + j < v.height)
                    v.row(y + j)[x + i] = block[size_t(j) * cx + i];
        return true;
    }
    if (!to.window) return true;   // drawing on the desktop itself leaves no trace
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // The window is looked up again under the lock, because it may have been destroyed since
    // get_dc checked it.
    window_data* w = find_window(s, to.window);
    if (!w) return false;
    if (w->layered_content) return true;   // a layered window shows its layered picture only
    for (int32_t j = 0; j < cy; ++j)
        for (int32_t i = 0; i < cx; ++i)
            if (x + i >= 0 && x + i < w->pixels_width && y + j >= 0 && y + j < w->pixels_height)
                w->pixels[size_t(y + j) * w->pixels_width + x + i] = block[size_t(j) * cx + i] | 0xFF000000u;
    // The new version number and the call after it announce the change; both come after the pixels
    // are complete and still under the lock.
    ++w->pixel_version;
    backend_changed();
    return true;
}

bool update_layered_window(hwnd window, hdc, const point* position, const size* area, hdc src,
                           const point* src_point, uint32_t, const blend_function* blend, uint32_t flags)
{
    {
        // This scope only checks the window. It ends the lock before get_window_rect and
        // set_window_pos are called, so the window is looked up once more further down.
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        window_data* w = find_window(s, window);
        if (!w) {
            win::set_last_error(error_invalid_window_handle);
            return false;
        }
        if (!(w->ex_style & ws_ex_layered)) {
            win::set_last_error(win::error_invalid_parameter);
            return false;
        }
    }
    if (area && (area->cx < 0 || area->cy < 0 || area->cx > 16384 || area->cy > 16384)) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    if (position || area) {
        rect r;
        get_window_rect(window, &r);
        // Whatever the caller leaves out keeps its present value, so a call may move the window
        // without resizing it or the other way round.
        const int32_t x = position ? position->x : r.left, y = position ? position->y : r.top;
        const int32_t cx = area ? area->cx : rect_width(r), cy = area ? area->cy : rect_height(r);
        set_window_pos(window, nullptr, x, y, cx, cy, swp_nozorder | swp_noactivate);
    }
    std::vector<uint32_t> block;
    int32_t cx = 0, cy = 0;
    if (src) {
        dc_data from;
        if (!find_dc(src, from)) return false;
        rect r;
        // Read after set_window_pos, so the block gets the size the window has now rather than the
        // one it had at the call.
        get_window_rect(window, &r);
        cx = rect_width(r);
        cy = rect_height(r);
        const point at = src_point ? *src_point : point{};
        if (!read_block(from, at.x, at.y, cx, cy, block)) return false;
    }
    // The pixels' own alpha counts only when the flag is set, a blend is given and the blend asks
    // for it; otherwise the picture is stored opaque.
    const bool per_pixel = (flags & ulw_alpha) && blend && (blend->alpha_format & ac_src_alpha);
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = find_window(s, window);
    if (!w) return false;
    if (blend && (flags & ulw_alpha)) w->constant_alpha = blend->source_constant_alpha;
    // Without a source the call ends after the position, size and constant alpha, and the earlier
    // picture stays.
    if (!src) return true;
    resize_pixels(*w);
    // The lock was free between reading the block and this point, so the window may have another
    // size by now; the smaller of both sizes keeps the indexes inside both buffers.
    for (int32_t j = 0; j < std::min(cy, w->pixels_height); ++j)
        for (int32_t i = 0; i < std::min(cx, w->pixels_width); ++i) {
            const uint32_t p = block[size_t(j) * cx + i];
            w->pixels[size_t(j) * w->pixels_width + i] = per_pixel ? p : (p | 0xFF000000u);
        }
    // From here on bit_blt leaves the window's pixels alone, and takes_point lets the mouse
    // through where the alpha is 0.
    w->layered_content = true;
    ++w->pixel_version;
    backend_changed();
    return true;
}

int32_t get_di_bits(hdc dc, hbitmap bitmap, uint32_t start, uint32_t lines, void* bits, bitmap_info_header* info,
                    uint32_t)
{
    dc_data d;
    if ((dc && !find_dc(dc, d)) || !info || info->size != sizeof(bitmap_info_header)) return 0;
    section_view v;
    if (!section_of(bitmap, v)) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    // Without a buffer this is a query: the header is filled in for a second call that fetches the
    // rows. The height given is positive, so that call gets bottom-up rows unless the caller
    // negates it.
    if (!bits) {
        info->width = v.width;
        info->height = v.height;
        info->bit_count = 32;
        info->size_image = uint32_t(v.width) * uint32_t(v.height) * 4;
        return 1;
    }
    if (info->bit_count != 32 || info->compression != 0 || info->width != v.width) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    const bool top_down = info->height < 0;
    const uint32_t rows = std::min<uint32_t>(lines, start < uint32_t(v.height) ? uint32_t(v.height) - start : 0);
    auto* out = static_cast<uint32_t*>(bits);
    for (uint32_t k = 0; k < rows; ++k) {
        // Row k of the output counts from the top for a top-down request and
        // from the bottom otherwise.
        const int32_t y = top_down ? int32_t(start + k) : v.height - 1 - int32_t(start + k);
        std::memcpy(out + size_t(k) * v.width, v.row(y), size_t(v.width) * 4);
    }
    return int32_t(rows);
}

hicon create_icon(hinstance, int32_t width, int32_t height, uint8_t planes_count, uint8_t bits_pixel,
                  const uint8_t* and_bits, const uint8_t* xor_bits)
{
    if (width <= 0 || height <= 0 || width > 256 || height > 256 || planes_count != 1 || !and_bits || !xor_bits ||
        (bits_pixel != 32 && bits_pixel != 16)) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    // Mask rows fill whole 16-bit words: a width of 17 takes 2 words, 4 bytes.
    const size_t mask_row = size_t((width + 15) / 16) * 2;
    const size_t colour_row = (size_t(width) * bits_pixel / 8 + 1) / 2 * 2;
    icon_image image;
    image.width = uint32_t(width);
    image.height = uint32_t(height);
    image.pixels.resize(size_t(width) * size_t(height));
    image.mask.resize(image.pixels.size());
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t at = size_t(y) * size_t(width) + size_t(x);
            // The leftmost pixel is the highest bit of its byte: x = 10 is read from byte 1,
            // shifted right by 5. The result is one byte of 0 or 1 per pixel.
            image.mask[at] = (and_bits[size_t(y) * mask_row + size_t(x / 8)] >> (7 - x % 8)) & 1;
            const uint8_t* c = xor_bits + size_t(y) * colour_row;
            if (bits_pixel == 32) {
                std::memcpy(&image.pixels[at], c + size_t(x) * 4, 4);
            } else {
                const uint16_t v = uint16_t(c[size_t(x) * 2] | (c[size_t(x) * 2 + 1] << 8));
                const uint32_t r = (v >> 11) & 0x1F, g = (v >> 5) & 0x3F, b = v & 0x1F;
                // The top bits are repeated in the low ones so that full intensity stays full: red
                // 31 becomes 248 | 7 = 255, and 16 becomes 128 | 4 = 132. The alpha byte stays 0
                // in this format.
                image.pixels[at] = ((r << 3 | r >> 2) << 16) | ((g << 2 | g >> 4) << 8) | (b << 3 | b >> 2);
            }
        }
    return gui::create_icon(image);
}

std::vector<uint32_t> icon_pixels(hicon icon, int32_t* width, int32_t* height)
{
    icon_info_ex info{};
    info.size = sizeof info;
    if (!get_icon_info_ex_w(icon, &info)) return {};
    std::vector<uint32_t> out;
    // The icon's colour bitmap is copied as a section, because section_of needs pixels it can
    // address directly.
    const auto section = static_cast<hbitmap>(copy_image(info.color, image_bitmap, 0, 0, lr_createdibsection));
    section_view v;
    if (section && section_of(section, v)) {
        out.resize(size_t(v.width) * size_t(v.height));
        for (int32_t y = 0; y < v.height; ++y) std::memcpy(&out[size_t(y) * v.width], v.row(y), size_t(v.width) * 4);
        // Width and height are written only on success, so callers must go by whether the result
        // is empty.
        if (width) *width = v.width;
        if (height) *height = v.height;
    }
    if (section) delete_object(section);
    // get_icon_info_ex_w hands out bitmaps that belong to the caller, so both are deleted on every
    // path after it, also when the copy failed.
    delete_object(info.color);
    delete_object(info.mask);
    return out;
}

}  // namespace gui

namespace gui {

hdc begin_paint(hwnd window, paint_struct* ps)
{
    if (!ps) return nullptr;
    *ps = paint_struct{};
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        window_data* w = find_window(s, window);
        if (!w) {
            win::set_last_error(error_invalid_window_handle);
            return nullptr;
        }
        // The pending area is taken and cleared in one lock: an invalidation that comes later
        // starts a new area and is not lost. With nothing pending the rectangle is empty.
        ps->paint = w->has_update ? w->update : rect{};
        ps->erase = w->erase;
        w->has_update = false;
        w->erase = false;
        w->update = rect{};
    }
    // Called after the scope above has released the system lock, as get_dc checks the window and
    // then takes the context table's lock. dc is null when the quota is used up.
    ps->dc = get_dc(window);
    return ps->dc;
}

bool end_paint(hwnd window, const paint_struct* ps)
{
    // Gives back the context of begin_paint; without this call each paint would use up one entry
    // of the quota. A null dc is passed over.
    if (ps && ps->dc) release_dc(window, ps->dc);
    return true;
}

}  // namespace gui
