// update_uninstall.h: the removal of an older installation during an update
// by the older installation's own setup: the new setup starts it with
// "-updateuninstall" and waits for its exit code; the old setup removes
// its installation without a wizard and ends with that code.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32/sync/handle_table.h"

namespace setup {

// Exit codes of the old setup.
inline constexpr uint32_t update_uninstall_removed = 0, update_uninstall_failed = 1,
                          update_uninstall_removed_restart = 2, update_uninstall_locked = 4;

// The old setup's work for "-updateuninstall": the tray program stopped,
// the driver removed, the saved action log of its own version undone, the
// version keys and driver packages cleaned up. Its own program file and
// folder stay: the new setup removes them once this process has ended.
uint32_t update_uninstall();

// The new setup's side: runs "<dir>\<own program name> -updateuninstall"
// and waits for it, or for the cancel event (may be null), which ends it
// with exit code 1. True when the old installation counts as removed: its
// exit code (in code) is neither 1, 4 nor 259; its program file is then
// deleted and the folder removed when empty. When the old setup cannot be
// started, the old driver is removed with the new library unless
// no_fallback is set (code is then that removal's).
bool call_update_uninstall(std::u16string_view dir, win::handle cancel_event, uint32_t& code, bool no_fallback);

}  // namespace setup
