// rollback_standin.cpp: a remote-delete copy that has nothing to delete.
#include "installer/actionlog/rollback_standin.h"

namespace setup {

bool remote_self_delete(std::u16string_view) { return false; }

}  // namespace setup
