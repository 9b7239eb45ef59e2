// install_thread.h: the work thread of an installation, a reinstallation and
// an update, as the progress page starts it (or the wizard loop calls it in
// a silent run); and the read-only marks it sets on the listed files.
#pragma once

#include <cstdint>
#include <string_view>

namespace setup {

// The argument is the progress context; 0 when the installation completed,
// 0xFFFFFFFF when it failed, was cancelled or needs a restart first. The
// wizard reads the sheet's flags and the result text, not this code.
uint32_t install_progress_proc(void* context);

// Adds the read-only attribute to every existing file that the key=value
// lines of the list file's section name, relative to the list file's
// folder; false when an attribute could not be set.
bool mark_files_read_only(std::u16string_view list_file, std::u16string_view section);

}  // namespace setup
