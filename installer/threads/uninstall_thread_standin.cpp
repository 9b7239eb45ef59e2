// uninstall_thread_standin.cpp: an uninstallation that does nothing, as the
// installation stand-in does.
#include "installer/threads/uninstall_thread_standin.h"

#include "installer/threads/install_thread_standin.h"

namespace setup {

uint32_t uninstall_progress_proc(void* context) { return install_progress_proc(context); }

}  // namespace setup
