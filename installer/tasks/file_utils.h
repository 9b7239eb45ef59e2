// file_utils.h: the installer's file-system helpers: byte strings in a
// file, a directory walk (and decryption through it), deleting folders,
// flushing the disks, the Windows, temporary and program folders, a new
// file under a free name, and write checks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/file/file.h"

namespace setup {

// Gets the pattern's directory part (with its separator) and one entry;
// false marks the walk as failed without stopping it.
using walk_dir_callback = std::function<bool(const std::u16string& dir, const win::win32_find_data& entry)>;

// True when the file holds every one of the strings (byte for byte); false
// for an empty list, an empty string, a string over 4096 bytes (with a line
// on the error trace) or a file that does not open.
bool file_contains(std::u16string_view path, const std::vector<std::string>& strings);
// Every entry but "." and "..", directories before the walk descends into
// them when recursive; false when the search finds nothing (a missing
// directory too) or a callback answered false.
bool walk_dir_files(std::u16string_view pattern, const walk_dir_callback& callback, bool recursive);
bool decrypt_file(const std::u16string& dir, const win::win32_find_data& entry);
bool decrypt_dir_files(std::u16string_view pattern, bool recursive);
// The files directly in the folder (one that cannot be deleted is deleted at
// the next start), then the folder itself when that left it empty.
void delete_dir_files(std::u16string_view dir);
bool delete_dir_tree(std::u16string_view dir);
void flush_disks();
// With a trailing backslash; empty (and a line on the error trace) when the
// system cannot tell.
std::u16string system_root_dir();
std::u16string temp_dir();
// A new empty file "<dir>\<stem><ext>", else stem1 .. stem8, then random
// names in base 36; the system-made temporary file when every name is taken.
std::u16string temp_file_name(std::u16string_view dir, std::u16string_view stem, std::u16string_view ext);
bool make_file_writable(std::u16string_view path);
bool file_can_be_written(std::u16string_view path);
bool get_module_dir(std::u16string& out);

// One value of the library's random name source, below 36 to the fifth.
uint64_t random_name_value();

}  // namespace setup
