// uninstall_thread.h: the work of an uninstallation, run on the progress
// page's thread (or, silent, on the wizard loop's): the tray program
// stopped, the driver removed through velkond, the recorded installation
// undone, the user files to confirm collected and the leftovers cleaned up.
#pragma once

#include <cstdint>

namespace setup {

// The argument is the progress context; 0 when the uninstallation
// completed, 0xFFFFFFFF when it failed.
uint32_t uninstall_progress_proc(void* context);

}  // namespace setup
