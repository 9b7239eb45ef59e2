// path.h: Windows path names as UTF-16 text: '\' separates the parts and ':'
// ends a drive or device prefix; '/' is an ordinary character here.
#pragma once

#include <string>
#include <string_view>

namespace cl {

// The text after the last '.' that follows the last '\' or ':'; empty when
// there is no such '.'.
std::u16string path_ext(std::u16string_view path);
// The text after the last '\' or ':'; the whole path when there is none.
std::u16string path_file_name(std::u16string_view path);
// The text up to and including the last '\' or ':'; empty when there is none.
std::u16string path_dir(std::u16string_view path);
// path_dir and path_file_name in one call.
void split_path(std::u16string_view path, std::u16string& dir, std::u16string& name);
// The stem, and the extension from the last '.' after the last '\' or ':'
// on (dot included); without such a '.' the extension is empty.
void split_path_ext(std::u16string_view path, std::u16string& stem, std::u16string& ext);
// In place: cuts after the last '\'; without one after the last ':';
// without either to the empty string.
void path_remove_last(std::u16string& path);
// In place: removes everything up to and including the last '\' or ':'.
void strip_directory_w(std::u16string& path);
// Appends '\' unless the path is empty or already ends with one.
void add_backslash(std::u16string& path);
std::u16string with_backslash(std::u16string_view path);
// Without one trailing '\', except for a drive root (C:\) and a UNC server
// or share root (\\server\share\).
std::u16string without_backslash(std::u16string_view path);
// False for the empty path, a path that begins with '\' and one that begins
// with an ASCII letter and ':'.
bool is_relative_path(std::u16string_view path);

}  // namespace cl
