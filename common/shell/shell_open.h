// shell_open.h: the two launchers the tray program and setup share: the
// shell's "open" of a web address or file, and a page of an HTML application
// run by the system's host for such pages.
#pragma once

#include <string_view>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// The shell's "open" of the address or file, owned by the desktop; writes
// "open url \"<url>\"\n" to the trace first when trace is set. True when
// the shell answered above 32.
bool open_url(std::u16string_view url, bool trace);
// Runs the page (dir ending in '\' plus file) with mshta.exe of the system
// directory, in dir; true when the shell answered above 32.
bool run_hta_page(std::u16string_view dir, std::u16string_view file);

}  // namespace cl
#endif
