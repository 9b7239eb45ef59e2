// path_names.h: GetFullPathNameW and GetLongPathNameW for drive paths on the
// machine root, and the attributes of a path seen without following links.
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint32_t file_attribute_device = 0x0040;
inline constexpr uint32_t file_attribute_reparse_point = 0x0400;
inline constexpr uint32_t error_invalid_name = 123;
inline constexpr uint32_t error_path_not_found = 3;

// The normalised form of a drive path ("C:\..." or with "/"): "." and empty
// names dropped, ".." goes up (never above the drive), trailing dots and
// blanks of every name dropped, "/" made "\"; a last name that is a DOS
// device (con, prn, aux, nul, com1-9, lpt1-9, also with an extension)
// gives "\\.\NAME". Relative and rooted names count from the current
// directory (current_dir.h); UNC paths are not offered here (0,
// error_invalid_name). Returns the length without the NUL, or, when
// the buffer is too small, the size it needs with the NUL.
uint32_t get_full_path_name_w(const char16_t* path, uint32_t buffer_len, char16_t* buffer, char16_t** file_part);

// The path with every name as the folder holds it (names match without
// regard to case; the machine has no 8.3 short names). 0 with
// error_file_not_found or error_path_not_found when a name is missing;
// sizes as get_full_path_name_w.
uint32_t get_long_path_name_w(const char16_t* short_path, char16_t* long_path, uint32_t buffer_len);

// As GetFileAttributesW, but the last name is not followed when it is a
// symbolic link, and a link anywhere on the path adds
// file_attribute_reparse_point; a host device, pipe or socket gives
// file_attribute_device. invalid_file_attributes when the path is missing.
uint32_t get_path_attributes_w(const char16_t* path);

// True when a name of the path that exists is a symbolic link (the names
// after the first missing one do not count).
bool path_has_link_w(const char16_t* path);

}  // namespace win
