// install_result.h: the result code of the install and uninstall exports and
// of their steps, its trace text, and what counts as success.
#pragma once

#include <cstdint>

namespace velkond {

// 0 done, 1 failed, 2 done (restart needed), 3 failed (restart needed),
// 4 failed: another program holds the network configuration's write lock.
using install_result = uint32_t;
inline constexpr install_result install_ok = 0, install_error = 1, install_ok_reboot = 2,
                                install_error_reboot = 3, install_locked = 4;

// A success is 0 or 2: bit 1 cleared, the rest zero.
inline bool install_success(install_result r)
{
    return (r & ~2u) == 0;
}

// "ok", "error", "ok, need reboot", "error, need reboot", "locked" or "???".
const char* install_result_text(install_result r);

}  // namespace velkond
