// driver_result.cpp: the texts of the driver install's result codes and the
// recorded holder of the network configuration's lock.
#include "common/drvcall/driver_result.h"

#if !KORVALUNE_KERNEL
#include "common/format/format.h"
#include "common/registry/winreg_key.h"
#include "platform/win32/registry/registry.h"

namespace cl {

namespace {

// Turns install result codes into text and into success or failure, and looks up the recorded lock
// holder. The text and the verdict come from separate tests of the code, so a new failing code has
// to be entered in both.
constexpr uint32_t code_locked = 4;

}  // namespace

std::u16string driver_result_text(uint32_t code)
{
    switch (code) {
    case 0: return u"driver (un)installation ok";
    case 1: return u"driver (un)installation failed";
    case 2: return u"driver (un)installation ok, but the system must be rebooted to complete the (un)installation";
    case 3: return u"driver (un)installation failed and the system must be rebooted";
    case code_locked: {
        const std::u16string holder = get_netcfg_write_lock_holder();
        if (holder.empty()) return u"driver (un)installation failed because the driver is locked";
        return u"driver (un)installation failed because the driver is locked by " + holder;
    }
    default: return format(u"unknown driver installation error %u", code);
    }
}

// Code 2 passes although a reboot is still needed. 259 fails but has no text of its own, so
// driver_result_text reports it as unknown.
bool driver_result_ok(uint32_t code) { return code != 1 && code != 3 && code != code_locked && code != 259; }

std::u16string get_netcfg_write_lock_holder()
{
    winreg_key key;
    std::u16string holder;
    // The value is queried only once the key is open; a failure of either step gives the same
    // empty holder.
    if (!winreg_open(key, u"Software\\Tumo", win::hkey_local_machine, win::key_read) ||
        !winreg_query_string(key, u"last_netcfg_write_lock", holder))
        return {};
    return holder;
}

}  // namespace cl

#endif
