// checks.h: what setup makes sure of before it shows any wizard: the system
// folders it writes to, the user files taken over from a parent folder, the
// language of an existing installation, the Windows version, and that no
// other setup runs.
#pragma once

#include <cstdint>
#include <string_view>

namespace setup {

// True when the program-data, per-user, temporary, Windows, system and
// system-root folders are all known; otherwise the user is told (and may
// send a report) and the result is false.
bool check_system_dirs();
// Copies the files that install.ini [copy] names from the parent folder
// (narrow, ANSI code page) into setup's folder, never over a file there.
void copy_user_files(std::string_view parent_dir);
// The language id of an existing installation, when one is found; the id
// is left alone otherwise.
void get_existing_lang_id(uint16_t& id);
// True for a Windows newer than Vista; otherwise the user is told.
bool check_os();
// True when this process now holds the install mutex (kept until it ends);
// false when another setup runs, whose wizard then comes to the front.
bool install_mutex_ok();

}  // namespace setup
