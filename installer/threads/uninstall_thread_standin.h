// uninstall_thread_standin.h: the uninstall work thread as the wizard loop
// and the progress page start it, until it is built: it removes nothing,
// reports no success and ends the progress page.
#pragma once

#include <cstdint>

namespace setup {

uint32_t uninstall_progress_proc(void* context);

}  // namespace setup
