// files.cpp: single-file questions and chores of the programs.
#include "common/file/files.h"

#if !KORVALUNE_KERNEL
#include "common/file/file_hnd.h"
#include "common/format/format.h"
#include "common/strutil/path.h"
#include "common/time/tick.h"
#include "common/trace/tracer.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/sync/time.h"

namespace cl {

// Answers questions about files and does small chores on them, by path and with no state kept
// between calls. The forced delete and the rewrite treat a missing file as success and clear a
// read-only attribute that would block them. The rewrite parks the contents in a file made by
// temp_file_in_dir. Answers describe one moment: another process can change the file right after.
bool file_exists(std::u16string_view path)
{
    uint32_t a = win::get_file_attributes_w(std::u16string(path).c_str());
    if (a == win::invalid_file_attributes) return win::get_last_error() == win::error_sharing_violation;
    return !(a & win::file_attribute_directory);
}

bool file_is_readable(std::u16string_view path)
{
    file_hnd f;
    return f.open(path, open_read, share_read_write);
}

bool dir_is_writable(std::u16string_view dir)
{
    std::u16string base = with_backslash(dir);
    // Every failed open, not just a name already taken, uses up one of the 200 tries. Exclusive
    // creation keeps an existing file from being opened and then removed.
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Scaled into five base-36 digits.
        uint64_t k = temp_name_number() * 60466176ull / 223132812500ull;
        // 60466176 is 36 to the fifth power, so k has at most five base-36 digits while
        // temp_name_number() stays below the divisor. The product then stays under about 1.35e19,
        // which needs the unsigned 64-bit type.
        std::u16string name = base + format(u"tumotmp-%z.tmp", k);
        file_hnd f;
        if (f.open(name, open_write | open_create | open_exclusive | open_binary, share_read_write)) {
            // The open does not share deletion, so the handle must be closed before the file can
            // be removed.
            f.close();
            remove_file(name);
            return true;
        }
    }
    return false;
}

bool recreate_file_via_temp(std::u16string_view path, uint32_t timeout_ms)
{
    if (!file_exists(path)) return true;
    std::u16string p(path);
    uint32_t a = win::get_file_attributes_w(p.c_str());
    if (a != win::invalid_file_attributes && (a & win::file_attribute_readonly))
        win::set_file_attributes_w(p.c_str(), a & ~win::file_attribute_readonly);
    char16_t temp_dir[win::max_path + 1] = {};
    std::u16string folder;
    if (win::get_temp_path_w(win::max_path + 1, temp_dir) == 0) trace_error("Unable to query temp directory\n");
    else folder = with_backslash(temp_dir);
    std::u16string temp = temp_file_in_dir(folder);
    // Overwriting must be allowed, because temp_file_in_dir has already created the file.
    if (temp.empty() || !win::copy_file_w(p.c_str(), temp.c_str(), false)) return false;
    uint32_t start = tick_count();
    bool copied;
    // The copy runs before the clock is looked at, so a timeout of 0 still gives one try. With 250
    // and copies that fail at once, tries fall near 0, 100, 200 and 300 ms.
    while (!(copied = win::copy_file_w(temp.c_str(), p.c_str(), false)) && tick_count() - start < timeout_ms)
        sleep_ms(100);
    win::delete_file_w(temp.c_str());
    return copied;
}

bool delete_file_force(std::u16string_view path)
{
    if (!file_exists(path)) return true;
    std::u16string p(path);
    if (win::delete_file_w(p.c_str())) return true;
    // Read before the attribute query, which can replace the last error.
    if (win::get_last_error() != win::error_access_denied) return false;
    uint32_t a = win::get_file_attributes_w(p.c_str());
    if (a == win::invalid_file_attributes || !(a & win::file_attribute_readonly)) return false;
    win::set_file_attributes_w(p.c_str(), a & ~win::file_attribute_readonly);
    return win::delete_file_w(p.c_str());
}

void touch_file(std::u16string_view path)
{
    win::handle h = win::create_file_w(std::u16string(path).c_str(), win::file_write_attributes,
                                       win::file_share_read | win::file_share_write, nullptr, win::open_existing,
                                       0, nullptr);
    if (h == win::invalid_handle_value) return;
    win::filetime now;
    win::get_system_time_as_file_time(&now);
    // File times count 100 ns units, so 10'000 of them make a millisecond: 123456789 becomes
    // 123450000, still in 100 ns units.
    int64_t ms = win::file_time_value(now) / 10'000 * 10'000;
    now = win::make_file_time(ms);
    win::set_file_time(h, nullptr, nullptr, &now);
    win::close_handle(h);
}

bool file_time_stamp(std::u16string_view path, packed_time& out, bool utc)
{
    win::handle h = win::create_file_w(std::u16string(path).c_str(), win::file_read_attributes,
                                       win::file_share_read | win::file_share_write | win::file_share_delete,
                                       nullptr, win::open_existing, win::file_flag_backup_semantics, nullptr);
    if (h == win::invalid_handle_value) return false;
    win::filetime written, local;
    bool ok = win::get_file_time(h, nullptr, nullptr, &written);
    win::close_handle(h);
    if (!ok) return false;
    if (!utc) {
        if (!win::file_time_to_local_file_time(&written, &local)) return false;
        written = local;
    }
    win::systemtime st;
    if (!win::file_time_to_system_time(&written, &st)) return false;
    out = pack_time(st.year, st.month, st.day, st.hour, st.minute, st.second, st.milliseconds);
    return true;
}

bool read_file(std::u16string_view path, std::string& out, uint64_t max_size)
{
    file_hnd f;
    if (!f.open(path, open_read, share_read)) return false;
    int64_t size = f.size();
    // The sign is tested first: -1 cast to unsigned is the largest value, which a max_size of
    // UINT64_MAX would let pass.
    if (size < 0 || uint64_t(size) > max_size) return false;
    std::string bytes(size_t(size), '\0');
    int64_t n = size ? f.read(bytes.data(), size) : 0;
    bytes.resize(size_t(n > 0 ? n : 0));   // a file that shrank meanwhile
    out = std::move(bytes);
    return true;
}

bool find_files(std::vector<std::u16string>& out, std::u16string_view pattern, const find_filter& filter)
{
    win::win32_find_data data;
    win::handle h = win::find_first_file_w(std::u16string(pattern).c_str(), &data);
    if (h == win::invalid_find_handle) return false;
    do {
        std::u16string_view name = data.file_name;
        // The dot entries are dropped before the filter sees them; an empty filter accepts the
        // rest, folders included.
        if (name != u"." && name != u".." && (!filter || filter(data))) out.emplace_back(name);
    } while (win::find_next_file_w(h, &data));
    // The loop also ends on an error, so the last error decides, and it must be read before
    // find_close can change it. Names found so far stay in out.
    bool complete = win::get_last_error() == win::error_no_more_files;
    win::find_close(h);
    return complete;
}

std::u16string temp_file_in_dir(std::u16string_view dir)
{
    char16_t name[win::max_path] = {};
    // With 0 as the number, Win32 picks an unused name and creates the file, so the name is taken
    // and the caller has to remove it.
    if (win::get_temp_file_name_w(std::u16string(dir).c_str(), u"tmp", 0, name) == 0) {
        trace_error(format("Unable to create temp file in directory \"%?\"\n", dir));
        return std::u16string();
    }
    return name;
}

}  // namespace cl
#endif
