// file_user.cpp: the library's file primitives of the programs' build: the
// library's mode and share values mapped onto one CreateFileW call.
#include "common/file/file_os.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <climits>
#include <string>

#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"

namespace cl {

// Carries out file work through Win32 calls. The open translates mode and share bits into access,
// sharing, disposition and flags, and refuses combinations it has no translation for before a file
// is touched. The functions that take a handle keep no state of their own: the current position
// lives in the handle, so a seek has to come before a truncation at a chosen place. Counts,
// positions and sizes come back as -1 on failure.
file_handle_t open_file_handle(std::u16string_view path, uint32_t mode, uint32_t share, uint32_t& error)
{
    uint32_t access;
    switch (mode & open_access_mask) {
    case open_read: access = win::generic_read; break;
    case open_write: access = win::generic_write; break;
    case open_read_write: access = win::generic_read | win::generic_write; break;
    default: error = file_error_bad_mode; return closed_file_handle;
    }
    // Delete-on-close is taken only together with create, so a mode that merely opens an existing
    // file cannot remove it by closing.
    if ((mode & open_delete_on_close) && !(mode & open_create)) {
        error = file_error_bad_mode;
        return closed_file_handle;
    }
    uint32_t native_share;
    // The delete bit is taken off for the lookup and added back below: share_read with
    // share_delete lands in the share_read case and ends as both native flags.
    switch (share & ~share_delete) {
    case share_none: native_share = 0; break;
    case share_read: native_share = win::file_share_read; break;
    case share_write: native_share = win::file_share_write; break;
    case share_read_write: native_share = win::file_share_read | win::file_share_write; break;
    default: error = file_error_bad_mode; return closed_file_handle;
    }
    if (share & share_delete) native_share |= win::file_share_delete;

    uint32_t disposition;
    // Exclusive counts only together with create, where it wins over truncate, since a file that
    // must be new has nothing to cut. Truncate without create fails on a missing file.
    switch (mode & (open_create | open_truncate | open_exclusive)) {
    case open_create: disposition = win::open_always; break;
    case open_truncate:
    case open_truncate | open_exclusive: disposition = win::truncate_existing; break;
    case open_create | open_truncate: disposition = win::create_always; break;
    case open_create | open_exclusive:
    case open_create | open_truncate | open_exclusive: disposition = win::create_new; break;
    default: disposition = win::open_existing; break;   // none, or exclusive alone
    }
    uint32_t flags = win::file_attribute_normal;
    if (mode & open_sequential) flags |= win::file_flag_sequential_scan;
    else if (mode & open_random) flags |= win::file_flag_random_access;
    if (mode & open_delete_on_close) {
        flags |= win::file_flag_delete_on_close;
        access |= win::delete_access;
    }
    if (mode & open_short_lived) flags |= win::file_attribute_temporary;
    if (mode & open_write_through) flags |= win::file_flag_write_through;
    // Handles are inheritable unless 0x80 asks otherwise; the process
    // stand-in starts programs by exec, which passes no handles on.
    std::u16string p(path);
    // p supplies the closing zero that the call needs and a view does not promise.
    win::handle h = win::create_file_w(p.c_str(), access, native_share, nullptr, disposition, flags, nullptr);
    // An open_always or create_always that meets an existing file succeeds and still sets a last
    // error, so the code is taken only on failure.
    error = h == win::invalid_handle_value ? win::get_last_error() : 0;
    return h;
}

bool close_file_handle(file_handle_t h)
{
    return win::close_handle(h);
}

// The count is cut to 0..INT32_MAX: a request for 3000000000 bytes gets at most 2147483647, and
// the caller has to ask again for the rest. error is left alone on success.
int64_t read_file_handle(file_handle_t h, void* buffer, int64_t count, uint32_t& error)
{
    uint32_t n = 0;
    if (!win::read_file(h, buffer, uint32_t(std::clamp<int64_t>(count, 0, INT32_MAX)), &n, nullptr)) {
        error = win::get_last_error();
        return -1;
    }
    return n;
}

int64_t write_file_handle(file_handle_t h, const void* data, int64_t count, uint32_t& error)
{
    uint32_t n = 0;
    if (!win::write_file(h, data, uint32_t(std::clamp<int64_t>(count, 0, INT32_MAX)), &n, nullptr)) {
        error = win::get_last_error();
        return -1;
    }
    return n;
}

int64_t seek_file(file_handle_t h, int64_t offset, int origin)
{
    int64_t to = 0;
    return win::set_file_pointer_ex(h, offset, &to, uint32_t(origin)) ? to : -1;
}

bool truncate_file_handle(file_handle_t h)
{
    return win::set_end_of_file(h);
}

int64_t file_handle_size(file_handle_t h)
{
    int64_t size = 0;
    return win::get_file_size_ex(h, &size) ? size : -1;
}

bool remove_file(std::u16string_view path)
{
    return win::delete_file_w(std::u16string(path).c_str());
}

bool sync_file_handle(file_handle_t h)
{
    return win::flush_file_buffers(h);
}

// Without the flag that allows copying, a move to another volume fails. Write-through holds the
// return back until the move has reached the disk.
bool replace_file(std::u16string_view from, std::u16string_view to, uint32_t& error)
{
    bool ok = win::move_file_ex_w(std::u16string(from).c_str(), std::u16string(to).c_str(),
                                  win::movefile_replace_existing | win::movefile_write_through);
    error = ok ? 0 : win::get_last_error();
    return ok;
}

// Asks for attributes only and shares everything, so a file that others are writing can still be
// stamped. Both outputs are set together, after both queries worked.
bool file_stamp(std::u16string_view path, int64_t& write_time, int64_t& size)
{
    win::handle h = win::create_file_w(std::u16string(path).c_str(), win::file_read_attributes,
                                       win::file_share_read | win::file_share_write | win::file_share_delete, nullptr,
                                       win::open_existing, 0, nullptr);
    if (h == win::invalid_handle_value) return false;
    win::filetime written;
    int64_t bytes = 0;
    bool ok = win::get_file_time(h, nullptr, nullptr, &written) && win::get_file_size_ex(h, &bytes);
    win::close_handle(h);
    if (!ok) return false;
    write_time = win::file_time_value(written);
    size = bytes;
    return true;
}

bool sync_folder(std::u16string_view dir)
{
    win::handle h = win::create_file_w(std::u16string(dir).c_str(), win::generic_read,
                                       win::file_share_read | win::file_share_write | win::file_share_delete, nullptr,
                                       win::open_existing, win::file_flag_backup_semantics, nullptr);
    if (h == win::invalid_handle_value) return false;
    bool ok = win::flush_file_buffers(h);
    win::close_handle(h);
    return ok;
}

std::vector<std::u16string> list_files(std::u16string_view dir, std::u16string_view pattern)
{
    std::vector<std::u16string> names;
    std::u16string spec(dir);
    // With an empty dir no separator is added, and the pattern is looked up in the current
    // directory.
    if (!spec.empty() && spec.back() != u'\\') spec += u'\\';
    spec += pattern;
    win::win32_find_data data;
    win::handle find = win::find_first_file_w(spec.c_str(), &data);
    if (find == win::invalid_find_handle) return names;
    do {
        if (!(data.file_attributes & win::file_attribute_directory)) names.emplace_back(data.file_name);
    } while (win::find_next_file_w(find, &data));
    win::find_close(find);
    return names;
}

}  // namespace cl
#endif
