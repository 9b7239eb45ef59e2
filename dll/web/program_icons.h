// program_icons.h: the icon of a running program as PNG for "/stats/icon",
// found through the process and module snapshots and cached per program
// name and size for the life of the library.
#pragma once

#include <string>

#include "platform/win32/sync/handle_table.h"

namespace web {

// Sets the content type to "image/png" and the body to the icon of the
// running program whose module has that name (small or large), else to the
// default picture of that size; the body stays empty when the default
// picture cannot be read either.
void get_exe_icon(const std::u16string& name, bool small, std::string& content_type, std::string& body);
// The full path of the file of the first running program that has a module
// of that name; empty when none has.
std::u16string get_exe_path(const std::u16string& name);
// The full path of the first module of the process whose name equals the
// name without regard to case; empty when none does or the process's
// modules cannot be read.
std::u16string get_exe_path_module_scan(uint32_t process_id, const std::u16string& name);

}  // namespace web
