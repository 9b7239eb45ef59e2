// wizard_loop_standin.h: the checks before a wizard and the wizard loop, as
// the command line calls them, until they are built: the checks pass and a
// wizard shows no page (its type goes to the log).
#pragma once

#include <cstdint>
#include <string_view>

#include "common/lang/ml.h"

namespace setup {

bool check_system_dirs();
bool copy_user_files(std::u16string_view dir);
uint16_t get_existing_lang_id();
bool check_os();
bool install_mutex_ok();
int wizard(cl::ml_language_list& languages, int type, bool no_start);

}  // namespace setup
