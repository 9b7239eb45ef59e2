// write_checks.h: before an update, every file of the installed version's
// saved log must be replaceable; at uninstall, the user files that install.ini
// names join the files whose deletion the user confirms.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "installer/actionlog/action_log_store.h"

namespace setup {

// Loads the saved log (false when it cannot be) and lists, in record order,
// the files of kinds 2, 4, 9 and 10 that can be neither rewritten nor
// renamed out of the way; setup's own program file never.
bool check_uninstall_write_permissions(action_log& log, std::u16string_view key_path,
                                       std::deque<std::u16string>& no_write_access);
// Adds the existing files that the entries name ("%" entries expanded with
// the environment, others below the base folder, "*" and "?" matched in
// their folder) to the list, each once without regard to case.
void cross_check_confirm_files(const std::vector<std::u16string>& entries, std::deque<std::u16string>& confirm_files,
                               std::u16string_view base_folder);

}  // namespace setup
