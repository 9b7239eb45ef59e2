// update_uninstall_standin.cpp: an update uninstall with nothing to remove.
#include "installer/threads/update_uninstall_standin.h"

namespace setup {

int32_t update_uninstall() { return 0; }

}  // namespace setup
