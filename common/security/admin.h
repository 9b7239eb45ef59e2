// admin.h: the caller's administrator status, the computer account's SID
// and widening a token's default access list for its user.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/sync/handle_table.h"

namespace cl {

// "User is %?member of admin group; %? full admin rights\n".
std::string admin_status_text();
// The calling process runs with the Administrators group enabled (an
// administrator's filtered token does not): CheckTokenMembership of the
// group, bound from ADVAPI32.DLL; false when the library lacks a function.
bool is_user_admin();
// Whether the Administrators group is among the token's groups, enabled or
// for denial only (the thread's token, else the process's).
bool is_admin_group_member();
// The computer account's SID as text; empty on failure.
std::u16string computer_account_sid();
// Adds an allow-all entry for the token's user to its default access list;
// 0, or the error of the step that failed.
uint32_t token_dacl_allow_user(win::handle token);

}  // namespace cl
#endif
