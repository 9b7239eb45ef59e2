// bmp_decode_fuzz.cpp: random bytes as a BMP file through LoadImageW's
// reader (every depth, RLE8 and RLE4) and as a PNG or JPEG picture.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/gui/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    gui::argb_image image;
    if (gui::decode_bmp(file, image) && image.pixels.size() != size_t(image.width) * image.height) __builtin_trap();
    if (gui::decode_image(file, image) && image.pixels.size() != size_t(image.width) * image.height)
        __builtin_trap();
    return 0;
}
