// nt_system.h: the driver's look-ups of exported kernel routines and of
// loaded kernel modules.
#pragma once

#include "common/sync/build.h"

#if KORVALUNE_KERNEL
namespace cl {

// The address of an exported kernel routine, or null.
void* get_system_routine(const char16_t* name);
// The base address of the loaded kernel module with that file name
// (compared without regard to ASCII case), or null.
void* find_system_module(const char* file_name);

}  // namespace cl
#endif
