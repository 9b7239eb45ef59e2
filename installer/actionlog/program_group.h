// program_group.h: Start-menu program groups: folders in the common
// programs folder.
#pragma once

#include <string>

#include "demon/actionlog/shell_link_maker.h"

namespace setup {

// "<common programs>\<name>"; empty when the shell cannot tell.
std::u16string program_group_path(demon::shell_link_maker& maker, std::u16string_view name);
// Creates the group's folder (only its last folder); true when it was made
// or was there already. Its path into path.
bool create_program_group_dir(demon::shell_link_maker& maker, std::u16string& path, std::u16string_view name);

}  // namespace setup
