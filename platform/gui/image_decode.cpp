// image_decode.cpp: PNG through libpng's simplified reader and JPEG through
// libjpeg, both from memory, into straight-alpha 32-bit pixels.
#include "platform/gui/image_decode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

namespace gui {

namespace {

// Works in two steps: the begin call parses only the header, so the size is checked before any
// pixel memory is allocated, and the finish call decodes into out.pixels.
bool decode_png(std::string_view file, argb_image& out)
{
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return false;
    if (!image_size_allowed(image.width, image.height)) {
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_BGRA;   // bytes B, G, R, A: the pixel word 0xAARRGGBB
    out.pixels.assign(size_t(image.width) * image.height, 0);
    // A row stride of 0 means rows packed without gaps, which is how out.pixels is sized. No
    // background colour is needed because the format keeps alpha.
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        out.pixels.clear();
        return false;
    }
    out.width = image.width;
    out.height = image.height;
    return true;
}

// base has to stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that
// to the whole struct to reach jump.
struct jpeg_failure {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void jpeg_fail(j_common_ptr info)
{
    // libjpeg requires that error_exit does not return; its default handler ends the process.
    std::longjmp(reinterpret_cast<jpeg_failure*>(info->err)->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// Kept apart from decode_jpeg's objects with destructors: longjmp skips them.
bool decode_jpeg_into(std::string_view file, argb_image& out, std::vector<uint32_t>& pixels)
{
    jpeg_decompress_struct info;
    jpeg_failure failure;
    info.err = jpeg_std_error(&failure.base);
    failure.base.error_exit = jpeg_fail;
    failure.base.emit_message = jpeg_quiet;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(file.data()), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    // Checked between reading the header and starting the decompression, so an oversized picture
    // costs no pixel memory.
    if (!image_size_allowed(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&info);
    pixels.resize(size_t(info.output_width) * info.output_height);
    while (info.output_scanline < info.output_height) {
        // Each pass decodes one row straight into its place: at width 100, scanline 3 starts at
        // word 300.
        JSAMPROW row = reinterpret_cast<JSAMPROW>(pixels.data() + size_t(info.output_scanline) * info.output_width);
        jpeg_read_scanlines(&info, &row, 1);
    }
    out.width = info.output_width;
    out.height = info.output_height;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    for (uint32_t& p : pixels) p |= 0xFF000000u;
    return true;
}

}  // namespace

bool image_size_allowed(uint64_t width, uint64_t height)
{
    // The side limits come first and keep the product small. 16384 by 1024 is exactly 2^24 pixels
    // and passes; 16384 by 1025 does not.
    return width > 0 && height > 0 && width <= max_image_side && height <= max_image_side &&
           width * height <= max_image_pixels;
}

bool decode_image(std::string_view file, argb_image& out)
{
    out = argb_image{};
    bool ok = false;
    if (file.size() >= 8 && std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
        ok = decode_png(file, out);
    } else if (file.size() >= 3 && std::memcmp(file.data(), "\xFF\xD8\xFF", 3) == 0) {
        // Owned here, outside the function that longjmp may leave, so its memory is released
        // normally after a failed decode.
        std::vector<uint32_t> pixels;
        ok = decode_jpeg_into(file, out, pixels);
        if (ok) out.pixels = std::move(pixels);
    }
    if (!ok) out = argb_image{};
    return ok;
}

}  // namespace gui
