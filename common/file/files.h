// files.h: questions about single files and small file chores: existence,
// readability, writable folders, stubborn deletes and rewrites, time stamps,
// whole-file reads, listings and temporary files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/time/packed_time.h"
#include "platform/win32/file/file.h"

namespace cl {

// An existing file that is not a folder (a sharing violation counts as existing).
bool file_exists(std::u16string_view path);
// The file opens for reading (read only, share read and write).
bool file_is_readable(std::u16string_view path);
// A new file can be made in the folder; leaves no file behind.
bool dir_is_writable(std::u16string_view dir);
inline bool make_temp_file(std::u16string_view dir) { return dir_is_writable(dir); }
// Copies the file to the temporary folder and back over itself, retrying
// the copy back every 100 ms for up to `timeout_ms`; a missing file is true.
bool recreate_file_via_temp(std::u16string_view path, uint32_t timeout_ms);
// Deletes the file, clearing a read-only attribute that stands in the way;
// true when it is gone (also when it was never there).
bool delete_file_force(std::u16string_view path);
// Sets the last-write time to now; a file that does not open is left alone.
void touch_file(std::u16string_view path);
// The last-write time, local unless utc is set, packed to the millisecond.
bool file_time_stamp(std::u16string_view path, packed_time& out, bool utc);
// The whole file as bytes when it opens and holds at most max_size bytes;
// the string is left alone otherwise.
bool read_file(std::u16string_view path, std::string& out, uint64_t max_size);
// Appends the names the filter accepts ("." and ".." never); true when the
// listing ran to its end, false when nothing matched or it broke off.
using find_filter = std::function<bool(const win::win32_find_data&)>;
bool find_files(std::vector<std::u16string>& out, std::u16string_view pattern, const find_filter& filter);
// A new empty file "tmp<hex>.TMP" in the folder; empty (and a trace line)
// on failure.
std::u16string temp_file_in_dir(std::u16string_view dir);

}  // namespace cl
#endif
