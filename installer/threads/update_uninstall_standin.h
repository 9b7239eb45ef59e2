// update_uninstall_standin.h: the uninstall of an older version that a newer
// setup asks for, and the new setup's call of the old one, until they are
// built: nothing is installed to remove.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/sync/handle_table.h"

namespace setup {

int32_t update_uninstall();

// Runs the old installation's setup with "-updateuninstall" and waits for it
// (or for the cancel event); true when the old installation is to be taken
// as removed, its exit code in code.
bool call_update_uninstall(std::u16string_view dir, win::handle cancel_event, uint32_t& code, bool no_fallback);

}  // namespace setup
