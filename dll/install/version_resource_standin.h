// version_resource_standin.h: the product version of a file's version
// resource. Files here carry no version resource: every file answers none.
#pragma once

#include <cstdint>
#include <string>

namespace velkond {

// Major and minor of the product version; false when the file has none.
bool get_product_version(std::u16string_view path, uint32_t& major, uint32_t& minor);

}  // namespace velkond
