// icon_file.h: the icons a file carries, read from its bytes: the icon
// groups of a PE image's resources or the images of an .ico file, decoded
// from their device-independent bitmaps. File bytes are outside input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gui {

// One icon image as the platform holds it: colour pixels (blue, green, red,
// alpha from the low byte up, rows top-down) and the AND mask (1 where the
// pixel is transparent, one byte per pixel, rows top-down). Images without
// an alpha channel have alpha 0 in every pixel and rely on the mask.
struct icon_image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    std::vector<uint8_t> mask;
};

// Reads `size` bytes at `offset` of the file into out; false when they are
// not all there.
using icon_file_reader = std::function<bool(uint64_t offset, uint32_t size, std::string& out)>;

// Largest image side the reader decodes, and the most entries it looks at
// in a directory.
inline constexpr uint32_t icon_max_side = 512;
inline constexpr uint32_t icon_max_entries = 256;

// The image of the icon group `index` (0 the first) of the file that best
// fits a side of `side` pixels, scaled to side by side; false when the file
// is neither a PE image with icon groups nor an .ico file, has no such
// group, or no image of the group can be decoded (compressed images are not).
// An .ico file holds one group.
bool read_file_icon(const icon_file_reader& read, uint64_t file_size, uint32_t index, uint32_t side,
                    icon_image& out);

// The same over bytes in memory.
bool read_file_icon(const std::string& file, uint32_t index, uint32_t side, icon_image& out);

}  // namespace gui
