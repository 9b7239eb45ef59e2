// shutdown.h: ExitWindowsEx. The host is never shut down or restarted: a
// request is appended to the machine root's "shutdown_requests" (one line
// of flags and reason in hexadecimal), where tests read it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace win {

inline constexpr uint32_t ewx_logoff = 0x0, ewx_shutdown = 0x1, ewx_reboot = 0x2, ewx_force = 0x4,
                          ewx_poweroff = 0x8;

// Needs SeShutdownPrivilege enabled in the process token (else
// error_privilege_not_held).
bool exit_windows_ex(uint32_t flags, uint32_t reason);
std::filesystem::path shutdown_requests_path();

}  // namespace win
