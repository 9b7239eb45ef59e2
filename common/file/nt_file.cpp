// nt_file.cpp: the driver's file primitives and the library's file
// primitives of the kernel build, over the native file calls.
#include "common/file/nt_file.h"

#if KORVALUNE_KERNEL
#include <algorithm>
#include <climits>

#include "common/file/file_os.h"
#include "common/format/format.h"
#include "common/trace/tracer.h"
#include "platform/nt/clock.h"
#include "platform/nt/file.h"
#include "platform/nt/irql.h"

namespace cl {
namespace {

// Does the kernel build's file work with native calls, in two layers. The nt_ functions and
// urename check the IRQL first and then call the kernel; many of the library primitives after them
// pass on to these and reshape the result. Paths are opened through open_native, which makes
// synchronous handles. Reads, writes, seeks and truncation rely on that, because the kernel then
// keeps a current position for the open file.
constexpr int32_t refused = -1;

// True (and the line traced) when the caller runs above PASSIVE_LEVEL.
bool above_passive(const std::string& line)
{
    // File calls can wait, which is allowed only at PASSIVE_LEVEL; callers give up when this
    // returns true.
    if (nt::current_irql() == nt::passive_level) return false;
    trace_error(line);
    return true;
}

// A native name over a path converted to its object form.
struct native_path {
    // oa refers to name, so this object has to live until the open call has returned.
    nt::owned_unicode_string name;
    nt::object_attributes oa;
    explicit native_path(std::u16string_view path) : name(dos_path_to_nt_path(path))
    {
        oa.object_name = name.get();
        // A kernel handle works in whatever process the thread runs in and cannot be used from
        // user mode.
        oa.attributes = nt::obj_case_insensitive | nt::obj_kernel_handle;
    }
};

// Gives nullptr on failure, with the reason in st. Synchronous I/O needs the synchronize right, so
// the two are added together; without them a read could return before it is done, and there would
// be no current position for calls that pass no offset.
nt::handle open_native(std::u16string_view path, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t options, nt::status& st)
{
    native_path n(path);
    nt::handle h = nullptr;
    nt::io_status_block iosb;
    st = nt::create_file(&h, access | nt::synchronize, n.oa, &iosb, nt::file_attribute_normal, share, disposition,
                         options | nt::file_synchronous_io_nonalert);
    return nt::success(st) ? h : nullptr;
}

}  // namespace

std::u16string dos_path_to_nt_path(std::u16string_view path)
{
    // Only a path with a colon in second place is converted: c:\x.txt becomes
    // \DosDevices\C:\x.txt. Others pass unchanged, so a native name can be given directly.
    if (path.size() < 2 || path[1] != u':') return std::u16string(path);
    char16_t drive = path[0] >= u'a' && path[0] <= u'z' ? char16_t(path[0] - 0x20) : path[0];
    return u"\\DosDevices\\" + std::u16string(1, drive) + std::u16string(path.substr(1));
}

// Translates mode and share part by part and refuses what it cannot translate before a file is
// touched. On success status holds the native value, so callers test the handle, which they then
// have to close.
nt::handle nt_open(std::u16string_view path, uint32_t mode, uint32_t share, int32_t& status)
{
    if (above_passive(format("nt_open(%s): IRQL > 0\n", path))) {
        status = refused;
        return nullptr;
    }
    uint32_t access = 0, disposition = nt::file_open;
    // 0x100 creates a missing file, 0x200 empties an existing one, 0x300 does either. 0x400 counts
    // only with 0x100, where an existing file makes the open fail: 0x700 behaves like 0x500, and
    // 0x600 like 0x200.
    switch (mode & 0x700) {
    case 0x100: disposition = nt::file_open_if; break;
    case 0x200:
    case 0x600: disposition = nt::file_overwrite; break;
    case 0x300:
        disposition = nt::file_overwrite_if;
        access |= nt::delete_access;
        break;
    case 0x500:
    case 0x700: disposition = nt::file_create; break;
    default: break;   // 0x000 and 0x400 open an existing file
    }
    switch (mode & open_access_mask) {
    case open_read: access |= nt::generic_read; break;
    case open_write: access |= nt::generic_write; break;
    case open_read_write: access |= nt::generic_read | nt::generic_write; break;
    default: status = refused; return nullptr;
    }
    uint32_t options = nt::file_non_directory_file;
    if (mode & open_sequential) options |= nt::file_sequential_only;
    else if (mode & open_random) options |= nt::file_random_access;
    if (mode & open_delete_on_close) {
        if (!(mode & open_create)) {
            status = refused;
            return nullptr;
        }
        // The kernel takes delete-on-close only from a handle with delete access.
        options |= nt::file_delete_on_close;
        access |= nt::delete_access;
    }
    if (mode & open_write_through) options |= nt::file_write_through;
    uint32_t native_share;
    // The value is compared whole, so one that carries share_delete is refused, unlike in the
    // programs' build.
    switch (share) {
    case share_none: native_share = 0; break;
    case share_read: native_share = nt::file_share_read; break;
    case share_write: native_share = nt::file_share_write; break;
    case share_read_write: native_share = nt::file_share_read | nt::file_share_write; break;
    default: status = refused; return nullptr;
    }
    nt::status st;
    nt::handle h = open_native(path, access, native_share, disposition, options, st);
    status = nt::value(st);
    return h;
}

int nt_close(nt::handle h)
{
    if (above_passive("nt_close: IRQL > 0\n")) return -1;
    return nt::success(nt::close(h)) ? 0 : -1;
}

// Reads at the handle's current position, which the null offset asks for. status may be null;
// otherwise it is set on each path, also when the IRQL check refuses.
int64_t nt_read(nt::handle h, void* buffer, int64_t count, int32_t* status)
{
    if (above_passive("nt_read: IRQL > 0\n")) {
        if (status) *status = int32_t(0xc0410003);
        return -1;
    }
    nt::io_status_block iosb;
    // The limit of INT32_MAX keeps the byte count from turning negative in the cast of
    // information: a request for 3000000000 asks for 2147483647.
    nt::status st = nt::read_file(h, &iosb, buffer, uint32_t(std::clamp<int64_t>(count, 0, INT32_MAX)), nullptr);
    if (status) *status = nt::value(st);
    return nt::success(st) ? int64_t(int32_t(iosb.information)) : -1;
}

int64_t nt_write(nt::handle h, const void* data, int64_t count, int32_t* status)
{
    if (above_passive("nt_write: IRQL > 0\n")) {
        if (status) *status = int32_t(0xc0410003);
        return -1;
    }
    nt::io_status_block iosb;
    // The same limit applies to writing, so the caller has to compare the result with count and
    // write the rest itself.
    nt::status st = nt::write_file(h, &iosb, data, uint32_t(std::clamp<int64_t>(count, 0, INT32_MAX)), nullptr);
    if (status) *status = nt::value(st);
    return nt::success(st) ? int64_t(int32_t(iosb.information)) : -1;
}

// The position is set as an absolute value, so the target is worked out from a base: 0, the
// current position or the end. With a size of 100, origin 2 and offset -30 give 70.
int64_t nt_seek(nt::handle h, int64_t offset, int origin)
{
    if (above_passive("nt_seek: IRQL > 0\n")) return -1;
    int64_t base = 0;
    if (origin == 1) {
        if (!nt::success(nt::query_position(h, base))) return -1;
    } else if (origin == 2) {
        nt::file_standard_information info;
        if (!nt::success(nt::query_standard_information(h, info))) return -1;
        base = info.end_of_file;
    } else if (origin != 0) {
        return -1;
    }
    int64_t to = 0;
    // Checked before the position is set, so a refused target leaves it where it was. A target
    // past the end is passed on.
    if (__builtin_add_overflow(base, offset, &to) || to < 0) return -1;
    return nt::success(nt::set_position(h, to)) ? to : -1;
}

// Makes the current position the end of the file, so a position past the old end lengthens it.
int nt_trunc(nt::handle h)
{
    if (above_passive("nt_trunc: IRQL > 0\n")) return -1;
    int64_t at = 0;
    if (!nt::success(nt::query_position(h, at))) return -1;
    return nt::success(nt::set_end_of_file(h, at)) ? 0 : -1;
}

// The open marks the file for deletion and the close carries it out. Because nothing is shared,
// the open fails while another handle is reading or writing the file.
int nt_remove(std::u16string_view path)
{
    if (above_passive(format("nt_remove(%s): IRQL > 0\n", path))) return -1;
    nt::status st;
    nt::handle h = open_native(path, nt::delete_access, 0, nt::file_open,
                               nt::file_non_directory_file | nt::file_delete_on_close, st);
    if (!h) return -1;
    nt::close(h);
    return 0;
}

int urename(std::u16string_view old_path, std::u16string_view new_path)
{
    if (above_passive(format("urename(%s, %s): IRQL > 0\n", old_path, new_path))) return -1;
    nt::status st;
    nt::handle h = open_native(old_path, nt::delete_access, nt::file_share_read | nt::file_share_write,
                               nt::file_open, 0, st);
    if (!h) return -1;
    // false keeps an existing target, and the rename then fails; replace_file passes true. The
    // target needs the same conversion as the source.
    st = nt::set_rename(h, false, nullptr, dos_path_to_nt_path(new_path));
    nt::close(h);
    return nt::success(st) ? 0 : -1;
}

bool nt_get_file_attr(std::u16string_view path, uint32_t& attributes, int32_t* status)
{
    if (above_passive(format("nt_get_file_attr(%s): IRQL > 0\n", path))) {
        if (status) *status = refused;
        return false;
    }
    nt::status st;
    nt::handle h = open_native(path, nt::file_read_attributes, nt::file_share_read | nt::file_share_write,
                               nt::file_open, 0, st);
    nt::file_basic_information info;
    if (h) {
        // st holds the result of the last step, so one value reports a failed open as well as a
        // failed query.
        st = nt::query_basic_information(h, info);
        nt::close(h);
    }
    if (status) *status = nt::value(st);
    if (!nt::success(st)) return false;
    attributes = info.file_attributes;
    return true;
}

bool nt_get_file_time(std::u16string_view path, packed_time& out)
{
    if (above_passive(format("nt_get_file_time(%s): IRQL > 0\n", path))) return false;
    nt::status st;
    nt::handle h = open_native(path, nt::file_read_attributes, nt::file_share_read | nt::file_share_write,
                               nt::file_open, 0, st);
    if (!h) return false;
    nt::file_basic_information info;
    st = nt::query_basic_information(h, info);
    nt::close(h);
    if (!nt::success(st)) return false;
    // The shift to local time comes before the split into seconds, so the packed value is local.
    int64_t local = nt::system_time_to_local_time(info.last_write_time);
    int64_t seconds = (local - nt::unix_epoch_offset) / nt::units_per_second;
    // A time before 1970 becomes 0 and one too late for 32 bits becomes the largest value.
    // Fractions of a second are already gone through the division.
    unix_time_to_packed(uint32_t(std::clamp<int64_t>(seconds, 0, UINT32_MAX)), out);
    return true;
}

file_handle_t open_file_handle(std::u16string_view path, uint32_t mode, uint32_t share, uint32_t& error)
{
    int32_t status = 0;
    nt::handle h = nt_open(path, mode, share, status);
    // A successful open can leave a status other than 0, so the handle decides; refused becomes
    // 0xffffffff.
    error = h ? 0 : uint32_t(status);
    return h;
}

bool close_file_handle(file_handle_t h)
{
    return nt_close(h) == 0;
}

int64_t read_file_handle(file_handle_t h, void* buffer, int64_t count, uint32_t& error)
{
    int32_t status = 0;
    int64_t n = nt_read(h, buffer, count, &status);
    if (n < 0) error = uint32_t(status);
    return n;
}

int64_t write_file_handle(file_handle_t h, const void* data, int64_t count, uint32_t& error)
{
    int32_t status = 0;
    int64_t n = nt_write(h, data, count, &status);
    if (n < 0) error = uint32_t(status);
    return n;
}

int64_t seek_file(file_handle_t h, int64_t offset, int origin)
{
    return nt_seek(h, offset, origin);
}

bool truncate_file_handle(file_handle_t h)
{
    return nt_trunc(h) == 0;
}

int64_t file_handle_size(file_handle_t h)
{
    nt::file_standard_information info;
    return nt::success(nt::query_standard_information(h, info)) ? info.end_of_file : -1;
}

bool remove_file(std::u16string_view path)
{
    return nt_remove(path) == 0;
}

bool sync_file_handle(file_handle_t h)
{
    if (above_passive("nt_flush: IRQL > 0\n")) return false;
    nt::io_status_block iosb;
    return nt::success(nt::flush_buffers_file(h, &iosb));
}

bool replace_file(std::u16string_view from, std::u16string_view to, uint32_t& error)
{
    if (above_passive(format("nt_replace(%s, %s): IRQL > 0\n", from, to))) {
        error = uint32_t(refused);
        return false;
    }
    nt::status st;
    // Sharing nothing keeps others from reading or writing the source during the swap.
    nt::handle h = open_native(from, nt::delete_access, 0, nt::file_open, nt::file_non_directory_file, st);
    if (h) {
        st = nt::set_rename(h, true, nullptr, dos_path_to_nt_path(to));
        nt::close(h);
    }
    // Holds the open's status when that failed, otherwise the rename's.
    error = uint32_t(nt::value(st));
    return nt::success(st);
}

// Shares everything, deletion included, so files in use can still be asked about. The outputs
// change together, after both queries succeeded.
bool file_stamp(std::u16string_view path, int64_t& write_time, int64_t& size)
{
    if (above_passive(format("nt_file_stamp(%s): IRQL > 0\n", path))) return false;
    nt::status st;
    nt::handle h = open_native(path, nt::file_read_attributes,
                               nt::file_share_read | nt::file_share_write | nt::file_share_delete, nt::file_open,
                               nt::file_non_directory_file, st);
    if (!h) return false;
    nt::file_basic_information basic;
    nt::file_standard_information standard;
    bool ok = nt::success(nt::query_basic_information(h, basic)) &&
              nt::success(nt::query_standard_information(h, standard));
    nt::close(h);
    if (!ok) return false;
    write_time = basic.last_write_time;
    size = standard.end_of_file;
    return true;
}

bool sync_folder(std::u16string_view dir)
{
    if (above_passive(format("nt_sync_folder(%s): IRQL > 0\n", dir))) return false;
    nt::status st;
    nt::handle h = open_native(dir, nt::file_list_directory,
                               nt::file_share_read | nt::file_share_write | nt::file_share_delete, nt::file_open,
                               nt::file_directory_file, st);
    if (!h) return false;
    nt::io_status_block iosb;
    st = nt::flush_buffers_file(h, &iosb);
    nt::close(h);
    return nt::success(st);
}

std::vector<std::u16string> list_files(std::u16string_view dir, std::u16string_view pattern)
{
    std::vector<std::u16string> names;
    if (above_passive(format("nt_list(%s): IRQL > 0\n", dir))) return names;
    nt::status st;
    nt::handle h = open_native(dir, nt::file_list_directory,
                               nt::file_share_read | nt::file_share_write | nt::file_share_delete, nt::file_open,
                               nt::file_directory_file, st);
    if (!h) return names;
    nt::owned_unicode_string p(pattern);
    nt::file_directory_information info;
    for (bool first = true;; first = false) {
        nt::io_status_block iosb;
        // Each call gives one entry. The pattern goes along only with the first, which also
        // restarts the scan; the kernel keeps it with the handle for the later ones. Any failure
        // ends the loop, the end of the listing included, so names holds what was found until
        // then.
        if (!nt::success(nt::query_directory_file(h, &iosb, info, first ? p.get() : nullptr, first))) break;
        if (!(info.file_attributes & nt::file_attribute_directory)) names.push_back(info.file_name);
    }
    nt::close(h);
    return names;
}

}  // namespace cl
#endif
