// bitmap_file.h: skin bitmaps from files: the own BMP and TGA reader, the
// low-depth BMPs through LoadImageW, every other picture through the image
// decoder, and the preparation that makes them skin pixels (transparent
// colour, opacity, colour transforms, orientation, premultiplication).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dll/skin/canvas.h"

namespace skin {

// BMP (24 and 32 bits here, fewer through load_win_bitmap) and TGA (types 2
// and 10). Pixels straight, rows as the file stores them (bottom_up then
// says so). error_boxes: a TGA format error is also shown in a message box;
// without it (remote skins, the service) it is traced only.
bool load_bitmap_file(canvas& c, std::u16string_view file, bool& bottom_up, bool error_boxes);

// The same on the file's bytes; low_depth reads a BMP below 24 bits per
// pixel (width, height) as load_win_bitmap does from the file.
using low_depth_reader = std::function<std::vector<uint32_t>(int32_t width, int32_t height)>;
bool read_bitmap_bytes(canvas& c, const std::string& bytes, std::u16string_view file, bool& bottom_up,
                       bool error_boxes, const low_depth_reader& low_depth);

// A BMP below 24 bits per pixel as top-down 32-bit pixels of width × height;
// empty after three failed attempts.
std::vector<uint32_t> load_win_bitmap(std::u16string_view file, int32_t width, int32_t height);

// Loads and prepares a bitmap: premultiplied pixels, has_alpha when some
// pixel is partly transparent.
bool load_gdiplus_bitmap(canvas& c, std::u16string_view file, const draw_params& p, uint32_t transparent_color,
                         bool error_boxes);

}  // namespace skin
