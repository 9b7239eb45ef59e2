// shell_icons.h: the shell's icon extraction: the icons of a file named by
// its platform path, as icons of the system's large and small sizes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gui/gdi_objects.h"

namespace gui {

// Sides of the system's large and small icons.
inline constexpr uint32_t large_icon_side = 32;
inline constexpr uint32_t small_icon_side = 16;

// Extracts up to `icons` icons from index `index` on into large[] and
// small[] (either may be null); answers how many icons it extracted and
// leaves the slots it did not fill untouched. The file is read where the
// file system stand-in maps the path; a file that is not a regular file,
// has no icons there or whose icons do not decode gives 0.
uint32_t extract_icon_ex_w(std::u16string_view file, int32_t index, hicon* large, hicon* small, uint32_t icons);

// LoadImageW of an icon (type image_icon): with lr_loadfromfile the first
// icon of the .ico or program file `name` at cx by cy (0 by 0: the large
// size); without it the icon resource of the module, which programs built
// here do not carry (error_resource_data_not_found). Null with the last
// error set: error_file_not_found for a missing file, error_invalid_data
// for one without a decodable icon.
inline constexpr uint32_t error_resource_data_not_found = 1812, error_invalid_data = 13;
hicon load_image_icon_w(void* instance, const char16_t* name, int32_t cx, int32_t cy, uint32_t flags);

}  // namespace gui
