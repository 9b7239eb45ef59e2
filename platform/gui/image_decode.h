// image_decode.h: picture files into 32-bit pixels: PNG (libpng) and JPEG
// (libjpeg) for the image object of the graphics layer, and the BMP reader
// behind LoadImageW, which also takes the depths below 24 bits (palettes,
// bit fields, RLE8 and RLE4).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/gui/gdi_objects.h"

namespace gui {

// Rows top-down, pixels 0xAARRGGBB with straight (not premultiplied) alpha.
struct argb_image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

// Largest picture a decoder makes, checked before it allocates.
inline constexpr uint32_t max_image_side = 16384;
inline constexpr uint64_t max_image_pixels = uint64_t(1) << 24;
bool image_size_allowed(uint64_t width, uint64_t height);

// A PNG or JPEG file's bytes; false for another format, a broken file or a
// picture above the limits (out is then empty).
bool decode_image(std::string_view file, argb_image& out);

// A BMP file's bytes of 1, 4, 8, 16 (bit fields or 5-5-5), 24 or 32 bits
// per pixel, uncompressed or RLE8/RLE4, every pixel with alpha 255. RLE
// runs and rows that would pass the picture or the file end the decoding:
// the pixels not reached stay 0 (as the platform leaves them). False for a
// header it cannot read, a depth or compression it does not know, or a size
// above the limits.
bool decode_bmp(std::string_view file, argb_image& out);

inline constexpr uint32_t lr_loadfromfile = 0x10;

// LoadImageW of a bitmap file (type image_bitmap, lr_loadfromfile, cx and
// cy 0): a 32-bit device-dependent bitmap of the picture. Null on failure
// with the last error set (file not found, invalid data).
hbitmap load_image_w(void* instance, const char16_t* name, uint32_t type, int32_t cx, int32_t cy,
                     uint32_t flags);

}  // namespace gui
