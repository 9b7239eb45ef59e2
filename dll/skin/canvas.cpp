// canvas.cpp: canvas resources, strips and frame boxes, colour transforms
// and the blends.
#include "dll/skin/canvas.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace skin {

namespace {

// The product is formed in 64 bits, as two sides that each pass could overflow 32.
bool size_allowed(int32_t w, int32_t h)
{
    return w > 0 && h > 0 && w <= gui::max_bitmap_side && h <= gui::max_bitmap_side &&
           int64_t(w) * h <= gui::max_bitmap_pixels;
}

// Dividing by 256 instead of 255 is quick but loses a little: 255 times 255 gives 254. This is why
// premultiply returns opaque pixels before coming here. The alpha byte of the result is 0 and left
// to the caller.
uint32_t channel_times(uint32_t p, uint32_t a)
{
    return (((p >> 16 & 0xFF) * a >> 8) << 16) | (((p >> 8 & 0xFF) * a >> 8) << 8) | ((p & 0xFF) * a >> 8);
}

// The destination area lies in d, and a source area of w × h pixels from
// start with rows of row_length lies in s.
bool areas_inside(const canvas& d, int32_t x, int32_t y, const canvas& s, size_t start, int32_t w, int32_t h,
                  int32_t row_length)
{
    // A row_length below w would make source rows overlap, so it is refused like an empty area or
    // a canvas without pixels.
    if (w <= 0 || h <= 0 || row_length < w || !s.pixels || !d.pixels) return false;
    if (x < 0 || y < 0 || int64_t(x) + w > d.width || int64_t(y) + h > d.height) return false;
    // One past the last source pixel. The last row needs only w pixels, not a whole row_length: 5
    // × 3 from start 10 with rows of 20 ends at 10 + 40 + 5 = 55.
    const size_t last = start + size_t(h - 1) * size_t(row_length) + size_t(w);
    return last <= s.pixel_count();
}

// Calls f(destination pixel, source pixel) over the two areas, row by row,
// when both lie inside their canvases.
template <class F>
void each_pixel(canvas& d, int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start,
                int32_t row_length, F f)
{
    // An area that does not fit is dropped whole, not cut; draw_clipped does the cutting
    // beforehand.
    if (!areas_inside(d, x, y, s, start, w, h, row_length)) return;
    for (int32_t row = 0; row < h; ++row) {
        const uint32_t* from = s.pixels + start + size_t(row) * size_t(row_length);
        uint32_t* to = d.pixels + size_t(y + row) * size_t(d.width) + size_t(x);
        for (int32_t i = 0; i < w; ++i) f(to[i], from[i]);
    }
}

}  // namespace

// 0x80FF8040 becomes 0x807F4020. A pixel of alpha 0 loses its colour for good.
uint32_t premultiply(uint32_t p)
{
    const uint32_t a = p >> 24;
    if (a == 255) return p;
    if (a == 0) return 0;
    return a << 24 | channel_times(p, a);
}

// Undoes premultiply only approximately: 0x807F4020 returns as 0x80FD7F3F. The cap at 255 catches
// a colour byte larger than its alpha, which would otherwise spill into the next channel.
uint32_t unpremultiply(uint32_t p)
{
    const uint32_t a = p >> 24;
    if (a == 0 || a == 255) return p;
    auto c = [&](uint32_t v) { return std::min<uint32_t>(v * 255 / a, 255); };
    return a << 24 | c(p >> 16 & 0xFF) << 16 | c(p >> 8 & 0xFF) << 8 | c(p & 0xFF);
}

// The pixel's own alpha byte is ignored and replaced by a. Premultiplied input would be darkened
// twice, so callers run unpremultiply first.
uint32_t with_alpha(uint32_t straight, uint32_t a)
{
    if (a == 0) return 0;
    return a << 24 | channel_times(straight, a);
}

// The old contents go first, so a refused size leaves the canvas empty rather than unchanged.
bool canvas::alloc(int32_t w, int32_t h)
{
    release();
    if (!size_allowed(w, h)) return false;
    own.assign(size_t(w) * size_t(h), 0);
    pixels = own.data();
    width = w;
    height = h;
    pixels_not_owned = false;
    return true;
}

// p must hold w × h pixels; this is not checked here, and the drawing code relies on it. Pointers
// to the former pixels are invalid afterwards.
void canvas::adopt(std::vector<uint32_t>&& p, int32_t w, int32_t h)
{
    release();
    own = std::move(p);
    pixels = own.data();
    width = w;
    height = h;
    pixels_not_owned = false;
}

// The pixels belong to the DIB section and go with it in release(); own stays empty. The negative
// height puts the top row first, as everywhere in the canvas.
bool canvas::create_dib(int32_t w, int32_t h)
{
    release();
    gui::bitmap_info_header header;
    header.width = w;
    header.height = -h;
    void* bits = nullptr;
    dib = gui::create_dib_section(nullptr, &header, gui::dib_rgb_colors, &bits);
    if (!dib) return false;
    pixels = static_cast<uint32_t*>(bits);
    width = w;
    height = h;
    pixels_not_owned = true;
    return true;
}

// Needs create_dib first and works once per DIB. The DC's former bitmap is kept, because release()
// must select it back. Failing to get a graphics object is not an error, so graphics may be null
// after true.
bool canvas::attach_dc()
{
    if (!dib || dc) return false;
    dc = gui::create_compatible_dc(nullptr);
    if (!dc) return false;
    previous_bitmap = gui::select_object(dc, dib);
    graphics = gui::graphics::from_hdc(dc);
    if (graphics) {
        graphics->set_text_rendering_hint(gui::text_rendering_hint_antialias);
        graphics->set_smoothing_mode(gui::smoothing_mode_antialias);
    }
    return true;
}

// The graphics object draws on the DC and the DC holds the DIB, so they are taken down in that
// order. has_alpha is not reset here.
void canvas::release()
{
    if (dc) {
        delete graphics;
        graphics = nullptr;
        gui::select_object(dc, previous_bitmap);
        gui::delete_dc(dc);
        dc = nullptr;
        previous_bitmap = nullptr;
    }
    if (dib) gui::delete_object(dib);
    dib = nullptr;
    own.clear();
    own.shrink_to_fit();
    pixels = nullptr;
    width = height = 0;
    pixels_not_owned = false;
    frame_boxes.clear();
}

// Turns frames lying side by side into frames stacked in one column, so that each is contiguous as
// crop_frames needs. A 40 × 10 strip of 4 becomes 10 × 40, and row 3 of frame 2 moves from pixel
// 140 to 230. A strip that is already a column, or holds one frame, is left alone.
void canvas::strip_to_column(int32_t frame_height, int32_t count)
{
    if (count <= 0 || !pixels || height != frame_height || int64_t(height) >= int64_t(frame_height) * count) return;
    // Columns left over by the division are dropped: 43 wide with 4 frames gives frames of 10.
    const int32_t new_width = width / count;
    if (new_width == 0) return;
    std::vector<uint32_t> column(size_t(new_width) * size_t(frame_height) * size_t(count));
    for (int32_t j = 0; j < count; ++j)
        for (int32_t row = 0; row < frame_height; ++row)
            std::memcpy(&column[(size_t(j) * frame_height + row) * new_width],
                        pixels + size_t(row) * width + size_t(j) * new_width, size_t(new_width) * 4);
    const bool alpha = has_alpha;
    adopt(std::move(column), new_width, frame_height * count);
    has_alpha = alpha;
}

// Shrinks each frame in place to its visible box and packs the rows at the frame's start; frames
// keep their distance of frame_size. Afterwards a frame can only be read through its box. Filled
// boxes also mark the work as done, since a second pass would take packed rows for full ones.
void canvas::crop_frames(int32_t count, int32_t frame_width, int32_t frame_height)
{
    if (!frame_boxes.empty() || count <= 0 || frame_width <= 0 || frame_height <= 0 || !pixels) return;
    const size_t frame_size = size_t(frame_width) * size_t(frame_height);
    if (frame_size * size_t(count) > pixel_count()) return;
    frame_boxes.resize(size_t(count));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t* frame = pixels + size_t(i) * frame_size;
        int32_t top = -1, bottom = -1, left = frame_width, right = -1;
        for (int32_t row = 0; row < frame_height; ++row)
            for (int32_t x = 0; x < frame_width; ++x)
                if (frame[size_t(row) * frame_width + x] >> 24) {
                    if (top < 0) top = row;
                    bottom = row;
                }
        if (top < 0) continue;   // nothing visible: the box stays empty
        for (int32_t row = top; row <= bottom; ++row)
            for (int32_t x = 0; x < frame_width; ++x)
                if (frame[size_t(row) * frame_width + x] >> 24) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        frame_box& box = frame_boxes[size_t(i)];
        // With visible columns 3 to 6 and rows 2 to 4 in a frame 10 wide, the box is 4 × 3 at 3,
        // 2, and its rows move from pixels 23, 33 and 43 to 0, 4 and 8. Source and target can
        // overlap, hence memmove.
        box = frame_box{right - left + 1, bottom - top + 1, left, top};
        // Packed rows never start after the row they come from.
        for (int32_t row = 0; row < box.height; ++row)
            std::memmove(frame + size_t(row) * box.width, frame + size_t(top + row) * frame_width + left,
                         size_t(box.width) * 4);
    }
}

// Works in hue (0 to 359), saturation and value (0 to 255) on straight colours. The first
// transform whose ranges hold the pixel decides and later ones are not tried; alpha is kept.
uint32_t transform_pixel(uint32_t p, const transform_list& list)
{
    const int32_t r = int32_t(p >> 16 & 0xFF), g = int32_t(p >> 8 & 0xFF), b = int32_t(p & 0xFF);
    const int32_t v = std::max({r, g, b});
    const int32_t delta = v - std::min({r, g, b});
    const int32_t s = v ? delta * 255 / v : 0;
    int32_t h = 0;
    // Saturation is 0 only when delta is 0, so this also guards the divisions by delta.
    if (s) {
        if (r == v) h = 60 * (g - b) / delta;
        else if (g == v) h = 60 * (b - r) / delta + 120;
        else h = 60 * (r - g) / delta + 240;
        // Brings a negative hue into range: red 255, green 0, blue 128 gives -30 and so 330.
        h = (h % 360 + 360) % 360;
    }
    for (const color_transform& t : list) {
        const int32_t* x = t.v;
        if (h < x[0] || h > x[3] || s < x[1] || s > x[4] || v < x[2] || v > x[5]) continue;
        // Maps from the range x[k] to x[3 + k] onto the one from x[6 + k] to x[9 + k], counting
        // both ends: 50 in 0 to 99 goes to 125 in 100 to 149. The added 1 also keeps the divisor
        // from being 0.
        auto map = [&](int32_t value, int32_t k) {
            return x[6 + k] + (value - x[k]) * (std::abs(x[9 + k] - x[6 + k]) + 1) / (std::abs(x[3 + k] - x[k]) + 1);
        };
        const int32_t h2 = map(h, 0), s2 = map(s, 1), v2 = map(v, 2);
        int32_t nr, ng, nb;
        if (s2 == 0) {
            nr = ng = nb = v2;
        } else {
            const int32_t hh = (h2 % 360 + 360) % 360;
            // Position within a sixth of the circle. Dividing by 59 lets q and tt reach both ends
            // exactly. Hue 30 at full saturation and value gives 255, 130, 0.
            const int32_t f = hh % 60;
            const int32_t pp = ((255 - s2) * v2 + 128) / 255;
            const int32_t q = ((255 - s2 * f / 59) * v2 + 128) / 255;
            const int32_t tt = ((255 - s2 * (59 - f) / 59) * v2 + 128) / 255;
            switch (hh / 60) {
            case 0: nr = v2, ng = tt, nb = pp; break;
            case 1: nr = q, ng = v2, nb = pp; break;
            case 2: nr = pp, ng = v2, nb = tt; break;
            case 3: nr = pp, ng = q, nb = v2; break;
            case 4: nr = tt, ng = pp, nb = v2; break;
            default: nr = v2, ng = pp, nb = q; break;
            }
        }
        return (p & 0xFF000000u) | uint32_t(uint8_t(nr)) << 16 | uint32_t(uint8_t(ng)) << 8 | uint32_t(uint8_t(nb));
    }
    return p;
}

void canvas::apply_transforms(const transform_list& list)
{
    if (list.empty() || !pixels) return;
    for (size_t i = 0; i < pixel_count(); ++i)
        if (pixels[i] >> 24) pixels[i] = transform_pixel(pixels[i], list);
}

void canvas::draw_clipped(int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start,
                          int32_t row_length, const draw_params& p, const rect& clip)
{
    // The clip, and the canvas itself, bound the area.
    const int64_t left = std::max<int64_t>({x, clip.left, 0});
    const int64_t top = std::max<int64_t>({y, clip.top, 0});
    const int64_t right = std::min<int64_t>({int64_t(x) + w, clip.right, width});
    const int64_t bottom = std::min<int64_t>({int64_t(y) + h, clip.bottom, height});
    if (left >= right || top >= bottom) return;
    // The source start follows the cut: 5 columns and 2 rows removed at left and top with rows of
    // 20 move it by 45.
    const int64_t moved = int64_t(start) + (top - y) * row_length + (left - x);
    if (moved < 0) return;
    draw(int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top), s, size_t(moved), row_length, p);
}

void canvas::draw(int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start, int32_t row_length,
                  const draw_params& p)
{
    const uint8_t e = p.effective_alpha();
    if (!p.force_blit) {
        if (e != 255 || s.has_alpha) blend(x, y, w, h, s, start, row_length, e);
        else copy_rect(x, y, w, h, s, start, row_length);
        return;
    }
    // Here the source replaces what lies below instead of mixing with it. Alpha 0 leaves the
    // target alone; any other source pixel clears it first, so one that fades to nothing under e
    // leaves a hole.
    each_pixel(*this, x, y, w, h, s, start, row_length, [e](uint32_t& to, uint32_t from) {
        const uint32_t a = from >> 24;
        if (a == 0) return;
        to = 0;   // alpha 1 marks a pixel that only clears
        if (a == 1) return;
        if (e == 255) {
            to = from;
        } else if (e != 0) {
            const uint32_t scaled = scale_pixel(from, e);
            if (scaled >> 24) to = scaled;
        }
    });
}

void canvas::blend(int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start, int32_t row_length,
                   uint8_t alpha)
{
    if (alpha == 0) return;
    if (!s.has_alpha && alpha == 255) {
        copy_rect(x, y, w, h, s, start, row_length);
        return;
    }
    each_pixel(*this, x, y, w, h, s, start, row_length, [alpha](uint32_t& to, uint32_t from) {
        const uint32_t src = alpha == 255 ? from : scale_pixel(from, alpha);
        // A pixel scaled down to alpha 0 is skipped and the target keeps its value.
        if (src >> 24) to = blend_pixel(to, src);
    });
}

void canvas::copy_rect(int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start, int32_t row_length)
{
    each_pixel(*this, x, y, w, h, s, start, row_length, [](uint32_t& to, uint32_t from) {
        // The alpha is tested even for a picture without has_alpha, since its transparent colour
        // was turned into pixels of 0.
        if (from >> 24) to = from;
    });
}

// Joins the visible runs of each row into one region that the caller must delete. Null means that
// no pixel is visible or that GDI failed; the two cannot be told apart.
gui::hrgn build_area_regions(const uint32_t* pixels, int32_t row_length, int32_t width, int32_t height)
{
    gui::hrgn joined = nullptr;
    for (int32_t y = 0; y < height; ++y) {
        const uint32_t* row = pixels + size_t(y) * size_t(row_length);
        for (int32_t x = 0; x < width;) {
            if (!(row[x] >> 24)) {
                ++x;
                continue;
            }
            const int32_t start = x;
            while (x < width && row[x] >> 24) ++x;
            // The right and bottom edges are exclusive: visible pixels at 1, 2 and 4 give the runs
            // 1 to 3 and 4 to 5.
            const gui::hrgn run = gui::create_rect_rgn(start, y, x, y + 1);
            if (!run) {
                if (joined) gui::delete_object(joined);
                return nullptr;
            }
            // The first run becomes the result itself, so it must not be deleted like the later
            // ones, which are merged into it.
            if (!joined) {
                joined = run;
                continue;
            }
            const int32_t kind = gui::combine_rgn(joined, joined, run, gui::rgn_or);
            gui::delete_object(run);
            if (kind == gui::region_error) {
                gui::delete_object(joined);
                return nullptr;
            }
        }
    }
    return joined;
}

}  // namespace skin
