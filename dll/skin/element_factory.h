// element_factory.h: the element of a skin section, by its "method".
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "dll/skin/disp_element.h"

namespace skin {

// Reads "method" (trimmed, lower case), makes the kind, stores the window,
// the section name and the method in it and has it read its keys. Throws
// skin_error: "Unsupported method: " and the method for "input" and for a
// kind this build does not make, "Unknown method" for any other text, and
// whatever the element's reader throws (the element is then gone).
std::unique_ptr<disp_element> create_disp_element(skin_section& reader, skin_window* window);

// The element of another section of the same skin, for an element that
// holds others. depth counts how deep the caller's kind is nested in
// itself: at limit nothing is made and too_deep is thrown, so that a
// section that names itself ends.
std::unique_ptr<disp_element> create_inner_element(const skin_section& reader, std::u16string_view section,
                                                   int32_t& depth, int32_t limit, std::u16string_view too_deep);

}  // namespace skin
