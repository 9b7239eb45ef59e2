// install_thread_standin.h: the install work thread as the wizard loop and
// the progress page start it, until it is built: it installs nothing,
// reports no success and ends the progress page.
#pragma once

#include <cstdint>

namespace setup {

// The work thread's procedure; its argument is the progress context.
uint32_t install_progress_proc(void* context);

}  // namespace setup
