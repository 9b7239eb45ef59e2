// failed_skins.cpp: the stamps of files and the memory of failed skins.
#include "dll/skin/failed_skins.h"

#include <algorithm>

#include "common/strutil/edit.h"
#include "platform/win32/file/file.h"
#include "platform/win32/path/path_names.h"

namespace skin {

// Identifies files by full path, size and write time, and uses these stamps to tell whether a
// failed skin is worth parsing again. remember stores the stamps of a parse under the lower-cased
// skin path, and unchanged compares them with fresh ones. One mutex guards the map and the order
// counter.
file_stamp stamp_of(std::u16string_view file)
{
    const std::u16string name(file);
    char16_t full[260];
    const uint32_t n = win::get_full_path_name_w(name.c_str(), 260, full, nullptr);
    file_stamp s;
    // A result of 260 or more is the size the path would need, not a filled buffer, so the name is
    // then used as given.
    s.path = n > 0 && n < 260 ? std::u16string(full, n) : name;
    win::win32_find_data data;
    const win::handle found = win::find_first_file_w(s.path.c_str(), &data);
    if (found == win::invalid_find_handle) return s;
    win::find_close(found);
    s.exists = true;
    s.size = uint64_t(data.file_size_high) << 32 | data.file_size_low;
    s.write_time = uint64_t(data.last_write_time.high_date_time) << 32 | data.last_write_time.low_date_time;
    return s;
}

bool failed_skins::unchanged(std::u16string_view path) const
{
    std::vector<file_stamp> read;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto it = failures.find(cl::to_lower_w(path));
        if (it == failures.end()) return false;
        // The list is copied because another thread may replace or erase the entry once the lock
        // is released.
        read = it->second.second;
    }
    // Outside the lock: the files are asked for their stamps.
    return std::all_of(read.begin(), read.end(), [](const file_stamp& s) { return stamp_of(s.path) == s; });
}

void failed_skins::remember(std::u16string_view path, std::vector<file_stamp> read)
{
    std::lock_guard<std::mutex> guard(lock);
    const std::u16string key = cl::to_lower_w(path);
    // A path already present is overwritten in place, so it pushes nothing out even when the map
    // is full.
    if (failures.size() >= max_remembered && failures.count(key) == 0) {
        auto oldest = std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
            return a.second.first < b.second.first;
        });
        failures.erase(oldest);
    }
    // A new order number makes a repeated failure the youngest entry again, the last to be
    // evicted.
    failures[key] = {next_order++, std::move(read)};
}

void failed_skins::forget(std::u16string_view path)
{
    std::lock_guard<std::mutex> guard(lock);
    failures.erase(cl::to_lower_w(path));
}

void failed_skins::clear()
{
    std::lock_guard<std::mutex> guard(lock);
    failures.clear();
}

size_t failed_skins::size() const
{
    std::lock_guard<std::mutex> guard(lock);
    return failures.size();
}

}  // namespace skin
