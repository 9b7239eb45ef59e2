// version.h: the product version as kez prints it, from the product's one
// version source.
#pragma once

#include <string>

#include "driver/control/version_text.h"

namespace kez {

// "major.minor.build", the minor number in two digits ("13.10.3004").
inline std::string product_version_text()
{
    const uint32_t minor = product_version_minor;
    return std::to_string(product_version_major) + "." + char('0' + minor / 10 % 10) + char('0' + minor % 10) + "." +
           std::to_string(product_version_build);
}

}  // namespace kez
