// canvas.h: 32-bit premultiplied pixels (0xAARRGGBB, rows top-down) with
// the frame boxes of a cropped strip, an optional DIB section with its
// memory DC and graphics object, and every pixel operation with which the
// skin engine combines canvases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dll/skin/draw_params.h"
#include "dll/skin/skin_section.h"
#include "platform/gui/graphics.h"
#include "platform/gui/memory_dc.h"
#include "platform/gui/region.h"

namespace skin {

// The bounding box of a frame's visible pixels, from the frame's corner.
struct frame_box {
    int32_t width = 0, height = 0, x = 0, y = 0;
    bool operator==(const frame_box&) const = default;
};

class canvas {
public:
    canvas() = default;
    ~canvas() { release(); }
    canvas(const canvas&) = delete;
    canvas& operator=(const canvas&) = delete;

    uint32_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    gui::hbitmap dib = nullptr;
    std::vector<frame_box> frame_boxes;
    gui::hdc dc = nullptr;
    gui::hgdiobj previous_bitmap = nullptr;
    gui::graphics* graphics = nullptr;
    bool pixels_not_owned = false;
    bool has_alpha = false;

    size_t pixel_count() const { return size_t(width) * size_t(height); }
    // Zeroed pixels of its own (false above the layer's bitmap limits).
    bool alloc(int32_t w, int32_t h);
    // Takes the pixels over (w × h of them).
    void adopt(std::vector<uint32_t>&& p, int32_t w, int32_t h);
    // A top-down 32-bit DIB section as the pixels.
    bool create_dib(int32_t w, int32_t h);
    // A memory DC with the section selected and an anti-aliasing graphics
    // object on it; false without a section.
    bool attach_dc();
    // Back to an empty canvas: graphics, DC, section, own pixels, frame boxes.
    void release();

    // Strips and frames.
    void strip_to_column(int32_t frame_height, int32_t count);
    void crop_frames(int32_t count, int32_t frame_width, int32_t frame_height);
    // On pixels not yet premultiplied.
    void apply_transforms(const transform_list& list);

    // Drawing into this canvas from s: the w × h area at (x, y) from s's
    // pixel start on, row_length pixels to a source row. draw_clipped cuts
    // the area to the clip and the canvas; the others draw nothing when an
    // area is not inside its canvas.
    void draw_clipped(int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start, int32_t row_length,
                      const draw_params& p, const rect& clip);
    void draw(int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start, int32_t row_length,
              const draw_params& p);
    void blend(int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start, int32_t row_length,
               uint8_t alpha);
    void copy_rect(int32_t x, int32_t y, int32_t w, int32_t h, const canvas& s, size_t start, int32_t row_length);

private:
    std::vector<uint32_t> own;
};

// The four channels of a pixel times f ÷ 256, two channels per multiplication.
inline uint32_t scale_pixel(uint32_t p, uint32_t f)
{
    const uint32_t rb = ((p & 0x00FF00FFu) * f >> 8) & 0x00FF00FFu;
    const uint32_t ag = ((p >> 8 & 0x00FF00FFu) * f) & 0xFF00FF00u;
    return rb | ag;
}

// Premultiplied source over destination.
inline uint32_t blend_pixel(uint32_t d, uint32_t s) { return s + scale_pixel(d, 255 - (s >> 24)); }

// The colour of a pixel times its alpha ÷ 256 (alpha 0 gives 0, 255 keeps
// the pixel), and the way back (c × 255 ÷ a for alpha 1 … 254).
uint32_t premultiply(uint32_t p);
uint32_t unpremultiply(uint32_t p);
// The colour of an unpremultiplied pixel given alpha a, premultiplied by it.
uint32_t with_alpha(uint32_t straight, uint32_t a);

// The window region of the visible pixels of a width × height area (rows of
// row_length pixels): one one-row rectangle per run of pixels with alpha,
// joined. Null when the joining fails (the part made is deleted) or nothing
// is visible.
gui::hrgn build_area_regions(const uint32_t* pixels, int32_t row_length, int32_t width, int32_t height);

// One pixel through a transform list (straight alpha; alpha kept).
uint32_t transform_pixel(uint32_t p, const transform_list& list);

}  // namespace skin
