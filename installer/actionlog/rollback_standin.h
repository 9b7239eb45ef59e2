// rollback_standin.h: the work of the remote-delete copy of setup, until
// the undo is built: there is nothing for it to delete.
#pragma once

#include <string_view>

namespace setup {

bool remote_self_delete(std::u16string_view command_text);

}  // namespace setup
