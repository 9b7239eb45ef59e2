// url_path.h: the request path of the embedded HTTP server made a relative
// Windows path, and the check that a local path is a plain file path below
// a drive that the server may open.
#pragma once

#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// The unescaped URL path (UTF-8) as a "\"-separated path beginning with "\",
// with "." and ".." segments resolved; empty when the path is refused:
// invalid UTF-8, control characters or <>:"|?*, no leading slash, or a ".."
// that climbs above its start.
std::u16string decode_url_path(const std::string& path);

// True when the path is a drive path of at most 260 characters, free of
// device names, "\..\" and characters the file system gives a meaning, and
// already in its full and long form; a path that exists must be neither a
// device nor reached through a symbolic link.
bool validate_local_path(const std::u16string& path);

}  // namespace cl
#endif
