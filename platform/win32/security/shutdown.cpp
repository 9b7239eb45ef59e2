// shutdown.cpp: shutdown requests recorded in the machine root.
#include "platform/win32/security/shutdown.h"

#include <cstdio>
#include <fstream>

#include "platform/machine/root.h"
#include "platform/win32/security/token.h"
#include "platform/win32/sync/win_error.h"

namespace win {

// Records a shutdown request as a line of text under the machine root, provided the process token
// has the shutdown privilege enabled.
std::filesystem::path shutdown_requests_path()
{
    return machine::root_path() / "shutdown_requests";
}

bool exit_windows_ex(uint32_t flags, uint32_t reason)
{
    if (!process_privilege_enabled(u"SeShutdownPrivilege")) {
        set_last_error(error_privilege_not_held);
        return false;
    }
    std::ofstream out(shutdown_requests_path(), std::ios::app);
    char line[32];
    // The line takes 19 of the 32 bytes with its NUL; flags 2 and reason 0 give "00000002
    // 00000000".
    std::snprintf(line, sizeof line, "%08x %08x\n", flags, reason);
    out << line;
    out.flush();
    // A failed open also leaves the stream failed, so one test covers open, write and flush.
    if (!out) {
        set_last_error(error_access_denied);
        return false;
    }
    set_last_error(error_success);
    return true;
}

}  // namespace win
