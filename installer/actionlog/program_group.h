// program_group.h: what setup leaves in the shell besides its files: the
// product's uninstall entry, Start-menu program groups (folders in the
// common programs folder) and the file type ".tuhta".
#pragma once

#include <string>

#include "demon/actionlog/action_log.h"
#include "demon/actionlog/shell_link_maker.h"

namespace setup {

// "<common programs>\<name>"; empty when the shell cannot tell.
std::u16string program_group_path(demon::shell_link_maker& maker, std::u16string_view name);
// Creates the group's folder (only its last folder); true when it was made
// or was there already. Its path into path.
bool create_program_group_dir(demon::shell_link_maker& maker, std::u16string& path, std::u16string_view name);
// Removes the group's folder with what it holds; always true.
bool delete_program_group(demon::shell_link_maker& maker, std::u16string_view name);
// Frees a block the shell handed out (null: nothing).
void shell_free(shell::item_id_list* block);

// The entry "Software\Microsoft\Windows\CurrentVersion\Uninstall\<product>",
// recorded as kind 5, with its values for the installation folder.
void add_uninstall_software(demon::action_log& log, std::u16string_view install_dir);
void register_tuhta_type();
bool unregister_tuhta_type();

}  // namespace setup
