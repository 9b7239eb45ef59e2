// png.h: writes a 32-bit bitmap with alpha as an uncompressed PNG file (RGBA,
// stored deflate blocks), for skin bitmaps and icons served by the web pages.
#pragma once

#include <cstdint>

#include "common/digest/file_source.h"

namespace cl {

struct png_writer {
    byte_sink output;
    uint32_t chunk_crc = 0;
};

// Widest image the writer takes: one row of pixels fills a stored block.
inline constexpr uint32_t png_max_width = 7168;

// Pixels hold blue, green, red and alpha from their low byte up, row after
// row of width pixels; a negative height means the rows are stored bottom-up.
// With crop, the columns and rows at the edges in which no pixel has an alpha
// above 1 are left out (an image without any such pixel is written whole).
// Writes nothing and answers false for a width of 0 or above 7168, or a
// height of 0 or one whose image data would not fit a chunk.
bool png_encode_to(png_writer& w, const byte_sink& out, const uint32_t* pixels, uint32_t width, int32_t height,
                   bool crop);

template <class File>
bool png_encode(png_writer& w, File& out, const uint32_t* pixels, uint32_t width, int32_t height, bool crop)
{
    return png_encode_to(w, file_sink(out), pixels, width, height, crop);
}

}  // namespace cl
