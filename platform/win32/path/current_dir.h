// current_dir.h: the process's current directory (GetCurrentDirectoryW,
// SetCurrentDirectoryW) and the absolute form of a relative or rooted name
// against it, as the file calls and GetFullPathNameW see names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win {

// The folder without a trailing backslash (a drive root keeps its own);
// the length without the NUL, or the size needed with it when the buffer is
// too small. A new process starts in "C:\".
uint32_t get_current_directory_w(uint32_t buffer_len, char16_t* buffer);
// A folder that exists (relative names count from the current one); false
// with error_file_not_found, error_path_not_found or error_directory.
bool set_current_directory_w(const char16_t* path);

// A name without a drive ("x\y") joined to the current directory, a rooted
// one ("\x") to its drive, a drive-relative one ("C:x") to the current
// directory when it is on that drive and to the drive's root otherwise.
// Drive paths, UNC names ("\\server") and native names ("\??\") come back
// unchanged.
std::u16string absolute_path(std::u16string_view path);

}  // namespace win
