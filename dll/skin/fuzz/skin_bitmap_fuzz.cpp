// skin_bitmap_fuzz.cpp: random bytes as a skin bitmap (BMP of every depth,
// TGA uncompressed and RLE) through the skin's reader, then frames cut from
// the result as a strip would be.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dll/skin/bitmap_file.h"
#include "platform/gui/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A TGA header may ask for up to 16M pixels, which the reader allows;
    // pictures of that size add nothing but time to a run.
    if (size >= 16 && uint32_t(data[12] | data[13] << 8) * uint32_t(data[14] | data[15] << 8) > (1u << 20))
        return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    skin::canvas c;
    bool bottom_up = false;
    const auto low_depth = [&](int32_t width, int32_t height) {
        gui::argb_image image;
        if (!gui::decode_bmp(bytes, image) || int64_t(image.width) != width || int64_t(image.height) != height)
            return std::vector<uint32_t>();
        return image.pixels;
    };
    if (!skin::read_bitmap_bytes(c, bytes, u"fuzz.tga", bottom_up, false, low_depth)) return 0;
    if (!c.pixels && c.pixel_count()) __builtin_trap();
    const int32_t frames = size ? int32_t(data[size - 1] % 5) : 0;
    c.strip_to_column(c.height, frames);
    if (frames && c.height % frames == 0) c.crop_frames(frames, c.width, c.height / frames);
    return 0;
}
