// update_uninstall_standin.h: the uninstall of an older version that a newer
// setup asks for, until it is built: nothing is installed to remove.
#pragma once

#include <cstdint>

namespace setup {

int32_t update_uninstall();

}  // namespace setup
