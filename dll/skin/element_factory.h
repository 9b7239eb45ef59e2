// element_factory.h: the element of a skin section, by its "method".
#pragma once

#include <memory>

#include "dll/skin/disp_element.h"

namespace skin {

// Reads "method" (trimmed, lower case), makes the kind, stores the window,
// the section name and the method in it and has it read its keys. Throws
// skin_error: "Unsupported method: " and the method for "input" and for a
// kind this build does not make, "Unknown method" for any other text, and
// whatever the element's reader throws (the element is then gone).
std::unique_ptr<disp_element> create_disp_element(skin_section& reader, skin_window* window);

}  // namespace skin
