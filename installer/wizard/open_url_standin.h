// open_url_standin.h: opening a web address or a file with the shell's
// "open" verb, until the shell's execution is built: the request is traced
// and nothing is started.
#pragma once

#include <string_view>

namespace setup {

// Writes "open url \"<target>\"" to the trace when trace is set; false:
// no shell runs the target.
bool open_url(std::u16string_view target, bool trace);

}  // namespace setup
