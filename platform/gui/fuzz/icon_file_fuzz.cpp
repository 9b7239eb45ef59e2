// icon_file_fuzz.cpp: random bytes read as a file with icons, for every
// group index the first byte names and at both system sizes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/gui/icon_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint32_t index = data[0] % 4;
    const std::string file(reinterpret_cast<const char*>(data + 1), size - 1);
    for (uint32_t side : {16u, 32u}) {
        gui::icon_image image;
        if (gui::read_file_icon(file, index, side, image) &&
            (image.width != side || image.height != side || image.pixels.size() != size_t(side) * side ||
             image.mask.size() != image.pixels.size()))
            __builtin_trap();
    }
    return 0;
}
