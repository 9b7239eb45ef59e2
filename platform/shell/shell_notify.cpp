// shell_notify.cpp: the shell's change notice, taken without effect (see the
// header: nothing on this machine caches what a notice would refresh).
#include "platform/shell/shell_notify.h"

namespace shell {

void sh_change_notify(int32_t, uint32_t, const void*, const void*) {}

}  // namespace shell
