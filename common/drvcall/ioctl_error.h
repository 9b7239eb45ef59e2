// ioctl_error.h: the text a program shows for a failed driver command.
#pragma once

#include <cstdint>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// Writes the text for the error code to the error list and returns true;
// code 0 writes nothing and returns false.
bool ioctl_error_text(uint32_t code);

}  // namespace cl
#endif
