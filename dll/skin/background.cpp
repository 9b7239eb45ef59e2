// background.cpp: the background keys of [All].
#include "dll/skin/background.h"

#include <algorithm>

#include "common/strutil/edit.h"
#include "common/text/int_text.h"
#include "dll/skin/bitmap_file.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"

namespace skin {

namespace {

// The background's pictures decide whether the skin loads at all.
void note_read(const skin_section& reader, std::u16string_view name)
{
    // The name is noted before the load is tried, so a picture that then fails is on record too.
    if (reader.window) reader.window->note_file_read(name);
}

}  // namespace

// Layers, mask and overall alpha are applied in this order to premultiplied pixels, so the last
// two act on the finished composition. A throw leaves background as far as it was built.
void load_background(canvas& background, const draw_params& p, const skin_section& reader, bool error_boxes)
{
    const std::u16string name = reader.get_string(u"Background");
    if (name.empty()) throw skin_error(&reader, u"Missing background bitmap");
    note_read(reader, name);
    if (!load_gdiplus_bitmap(background, name, p, reader.transparent_color, error_boxes))
        throw skin_error(&reader, u"Unable to load background bitmap");

    // Layers, centred and cut to the background.
    for (int32_t n = 2;; ++n) {
        // The first missing or blank number ends the list: with only Background2 and Background4
        // set, the latter is not read.
        std::u16string layer_name = reader.get_string(u"Background" + cl::to_wstring_int(n));
        cl::trim_w(layer_name);
        if (layer_name.empty()) break;
        note_read(reader, layer_name);
        canvas layer;
        if (!load_gdiplus_bitmap(layer, layer_name, p, reader.transparent_color, error_boxes))
            throw skin_error(&reader, u"Unable to load background bitmap" + cl::to_wstring_int(n));
        // A layer 200 wide on a background 300 wide starts at x 50. One 400 wide gets x -50: the
        // area then runs from 0 to 300 and the source offset skips its first 50 columns.
        const int32_t x = (background.width - layer.width) / 2, y = (background.height - layer.height) / 2;
        const rect area{std::max(x, 0), std::max(y, 0), std::min(x + layer.width, background.width),
                        std::min(y + layer.height, background.height)};
        if (area.left < area.right && area.top < area.bottom)
            background.blend(area.left, area.top, area.width(), area.height(), layer,
                             size_t(area.top - y) * size_t(layer.width) + size_t(area.left - x), layer.width,
                             p.effective_alpha());
        if (layer.has_alpha) background.has_alpha = true;
    }

    const std::u16string mask_name = reader.get_string(u"Background_mask");
    if (!mask_name.empty()) {
        note_read(reader, mask_name);
        canvas mask;
        if (!load_gdiplus_bitmap(mask, mask_name, p, reader.transparent_color, error_boxes))
            throw skin_error(&reader, u"Unable to load background mask bitmap");
        if (mask.width != background.width || mask.height != background.height)
            throw skin_error(&reader, u"bitmap <-> mask bitmap size mismatch");
        for (size_t i = 0; i < background.pixel_count(); ++i) {
            // A mask without alpha gives its green byte as the new alpha: white keeps the pixel,
            // black clears it.
            const uint32_t m = mask.has_alpha ? mask.pixels[i] >> 24 : mask.pixels[i] >> 8 & 0xFF;
            // The value replaces the pixel's alpha, so the colours go back to straight first:
            // opaque red with 128 becomes 0x807F0000.
            if (m != 255) background.pixels[i] = with_alpha(unpremultiply(background.pixels[i]), m);
        }
    }

    // A negative setting wraps to a huge unsigned number, so the one comparison below refuses it
    // too.
    const uint32_t alpha = uint32_t(reader.get_int(u"background_alpha_val", 255));
    if (alpha > 255) throw skin_error(&reader, u"background_alpha_val must be in range 0-255");
    if (alpha != 255)
        for (size_t i = 0; i < background.pixel_count(); ++i) {
            const uint32_t a = background.pixels[i] >> 24;
            // Alpha 200 under an overall 128 becomes 100. Alpha 1 stays, since scaling it to 0
            // would lose the mark canvas::draw reads as "only clear".
            if (a >= 2) background.pixels[i] = with_alpha(unpremultiply(background.pixels[i]), alpha * a / 255);
        }
}

}  // namespace skin
