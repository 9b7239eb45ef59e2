// root.h: the machine root, the one host folder that holds everything a
// Windows machine keeps (drives, registry, named objects), and the host user
// as the machine knows it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/nt/status.h"

namespace machine {

// $KORVALUNE_ROOT when set; else /var/lib/korvalune for uid 0 and
// ${XDG_STATE_HOME:-$HOME/.local/state}/korvalune for other users. A
// process-wide override (tests) wins over all of them.
std::filesystem::path root_path();
void set_root_override(std::optional<std::filesystem::path> root);
std::optional<std::filesystem::path> root_override();
// Where a program's root came from, as its messages tell it: set by the
// program, from KORVALUNE_ROOT (relative: from the current folder), or the
// default root when KORVALUNE_ROOT is not set.
std::string root_origin(const std::filesystem::path& root);

// True when the root holds a machine (its registry store), or when that
// cannot be told because the root may not be looked into: then opening it
// names the reason. Programs that only look (kez, svcctl) check this before
// anything could make a root.
bool root_holds_machine(const std::filesystem::path& root);

// The machine's own trusted root certificates (PEM), trusted by the HTTP
// client beside the system's bundle when the file exists: ROOT/trust/
// roots.pem, beside the drives, so no Windows path reaches it.
std::filesystem::path trusted_roots_path();

// Creates the root when it is missing and fills a new one with what a fresh
// machine has: drive c with the known folders, the objects folder, the
// registry store with the version and folder values. A root that was already
// prepared is left as it is; only a host user seen for the first time gets
// a profile (registry key and folders), as at a first logon.
nt::status prepare_root(const std::filesystem::path& root);
inline nt::status prepare_root() { return prepare_root(root_path()); }

// The host user: a login name usable as a Windows folder name, and a stable
// security id "S-1-5-21-1000-1000-1000-<uid>".
std::u16string user_name();
std::u16string user_sid();

}  // namespace machine
