// process_helpers.h: privileges of a process token, enabled or disabled by
// name.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/sync/handle_table.h"

namespace demon {

// Looks the privilege up and sets it in the token; false (with a line on
// the error trace when a call failed) also when the token lacks it.
bool adjust_token_privilege(win::handle token, std::u16string_view name, bool enable);
// The same on the process's own token, opened for adjusting.
bool set_process_privilege(win::handle process, std::u16string_view name, bool enable);
// The name in the ANSI code page.
bool set_process_privilege(win::handle process, std::string_view name, bool enable);

}  // namespace demon
