// dir_listing.h: the tray program's directory walk (a file callback that
// answers false stops the whole walk) and its listing of names filtered by
// their attributes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/file/file.h"

namespace demon {

// Gets the pattern's directory part (with its separator) and one entry. For
// a directory it answers whether to enter it, for a file whether to go on.
using dir_walk_callback = std::function<bool(const std::u16string& dir, const win::win32_find_data& entry)>;

// Walks the entries of the pattern ("." and ".." never), then the entered
// directories in the order found, each with the same file part. True unless
// a file callback stopped the walk; a pattern that matches nothing (also in
// a missing directory) is true without a call.
bool walk_dir_files(std::u16string_view pattern, const dir_walk_callback& callback);
// The same walk with a copy of the callback of its own.
bool find_files(std::u16string_view pattern, dir_walk_callback callback);

}  // namespace demon

namespace cl {

// Appends the names of the entries whose attributes AND mask equal value
// ("." and ".." never): mask and value 16 list subdirectories, mask 16 and
// value 0 files. True when the listing ran to its end; false when nothing
// matched or it broke off, leaving the list as it was.
bool get_dir(std::vector<std::u16string>& names, std::u16string_view pattern, uint32_t mask, uint32_t value);

}  // namespace cl
