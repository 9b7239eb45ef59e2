// build.h: which build of the common library this is. The same sources are
// compiled into the driver (kernel build) and into the programs (user build).
#pragma once

#ifndef KORVALUNE_KERNEL
#error "KORVALUNE_KERNEL must be defined (0 or 1) by the build"
#endif

namespace cl {

// True in the driver's build; the few operations that differ test it.
inline constexpr bool kernel_build = KORVALUNE_KERNEL != 0;

}  // namespace cl
