// path_map.h: Windows paths on the machine root: "C:\x\y" is ROOT/c/x/y,
// names matched without regard to case where the exact one is absent.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/nt/status.h"

namespace machine {

// Maps a drive-absolute Windows path to its host path. Accepted forms:
// "C:\...", "\??\C:\...", "\DosDevices\C:\..." and "\\?\C:\..."; '\' and
// '/' both separate names; "." and empty names are skipped, ".." goes up.
// Each existing component is matched by its exact name, else by a name that
// differs only in case; from the first one that does not exist on, the
// given spelling is kept (a file about to be created). A symbolic link
// met before the last component is replaced by its target, so the host path
// holds no link but perhaps the last one (which callers open without
// following it) and stays below the root.
//
// Refused: a relative, drive-relative ("C:x"), rooted ("\x") or UNC path
// (object_path_syntax_bad); ".." above the drive, a link with an absolute
// target or one leading above the root or into the root's own folders
// beside the drive folders, more than 40 links (access_denied); an empty
// path, a name holding <>:"|?* or a control character, a lone surrogate or
// a name longer than 255 units (object_name_invalid).
nt::status map_path(const std::filesystem::path& root, std::u16string_view win_path,
                    std::filesystem::path& out);
// The same on the current machine root.
nt::status map_path(std::u16string_view win_path, std::filesystem::path& out);

}  // namespace machine
