// dir_listing.cpp: the recursive walk and the attribute-filtered listing.
#include "demon/system/dir_listing.h"

#include "common/file/files.h"

namespace demon {

// Lists a folder tree level by level: the pattern is split into directory part and file part, the
// matches in one folder go to the callback, and accepted directories are queued. The queue is
// walked by recursion after the find handle is closed, so a level does not hold its search open
// during the deeper walk. A false for a file ends the walk at every level, while a false for a
// directory just skips that directory.
bool walk_dir_files(std::u16string_view pattern, const dir_walk_callback& callback)
{
    const size_t cut = pattern.find_last_of(u"\\:");
    const std::u16string dir(cut == std::u16string_view::npos ? std::u16string_view() : pattern.substr(0, cut + 1));
    const std::u16string_view file_part = cut == std::u16string_view::npos ? pattern : pattern.substr(cut + 1);

    win::win32_find_data data;
    win::handle h = win::find_first_file_w(std::u16string(pattern).c_str(), &data);
    if (h == win::invalid_find_handle) return true;
    std::vector<std::u16string> below;
    bool stopped = false;
    do {
        const std::u16string_view name = data.file_name;
        if (name == u"." || name == u"..") continue;
        if (data.file_attributes & win::file_attribute_directory) {
            // Pattern C:\a\*.* and directory b give C:\a\b\*.* here.
            if (callback(dir, data)) below.push_back(dir + std::u16string(name) + u"\\" + std::u16string(file_part));
        } else if (!callback(dir, data)) {
            stopped = true;
        }
    } while (!stopped && win::find_next_file_w(h, &data));
    win::find_close(h);
    for (size_t i = 0; !stopped && i < below.size(); ++i) stopped = !walk_dir_files(below[i], callback);
    return !stopped;
}

bool find_files(std::u16string_view pattern, dir_walk_callback callback)
{
    return walk_dir_files(pattern, callback);
}

}  // namespace demon

namespace cl {

bool get_dir(std::vector<std::u16string>& names, std::u16string_view pattern, uint32_t mask, uint32_t value)
{
    return find_files(names, pattern,
                      [&](const win::win32_find_data& entry) { return (entry.file_attributes & mask) == value; });
}

}  // namespace cl
