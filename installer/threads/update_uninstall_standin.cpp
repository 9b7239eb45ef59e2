// update_uninstall_standin.cpp: an update uninstall with nothing to remove,
// on both sides.
#include "installer/threads/update_uninstall_standin.h"

namespace setup {

int32_t update_uninstall() { return 0; }

bool call_update_uninstall(std::u16string_view, win::handle, uint32_t& code, bool)
{
    code = 0;
    return true;
}

}  // namespace setup
