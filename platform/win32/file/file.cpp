// file.cpp: a Win32 file handle holds one native file handle; every call
// turns its status into the thread's last error.
#include "platform/win32/file/file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/nt/file.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/pipe.h"
#include "platform/win32/file/volume.h"
#include "platform/win32/path/current_dir.h"

namespace win {
namespace {

// Carries out Win32 file calls on native handles. Opening a file or a search wraps a native handle
// in a kernel object and puts it in the handle table; the wrapper's destructor closes the native
// handle. Calls that take a path build a native_name for it, calls that take a file handle unwrap
// it with native(), and the resulting status usually goes through set_error_from_status, which
// gives both the last error and the return value. Copying and moving are built from the other
// calls here, so the last error changes as they run and has to be saved where it matters.
class file_object final : public kernel_object {
public:
    explicit file_object(nt::handle h) : h(h) {}
    ~file_object() override { nt::close(h); }
    nt::handle h;
};

// A separate type from file_object, so that find_next_file_w and find_close can ask the handle
// table for a search handle and not get a file.
class find_object final : public kernel_object {
public:
    explicit find_object(nt::handle h) : h(h) {}
    ~find_object() override { nt::close(h); }
    nt::handle h;
};

// Object attributes over a caller's path.
struct native_name {
    // The attributes below refer to this name, so the whole object has to stay alive until the
    // native call returns; callers keep it in a local variable.
    nt::owned_unicode_string name;
    nt::object_attributes oa;
    // Names without a drive count from the current directory.
    explicit native_name(std::u16string_view path) : name(absolute_path(path))
    {
        oa.object_name = name.get();
        oa.attributes = nt::obj_case_insensitive;
    }
};

std::u16string_view path_of(const char16_t* p)
{
    // A string view must not be built from a null pointer, so null becomes an empty path.
    return p ? std::u16string_view(p) : std::u16string_view();
}

nt::handle native(handle h)
{
    auto f = reference_handle_as<file_object>(h);
    // Gives null when the handle is no file_object. Most callers then return false without setting
    // an error of their own.
    return f ? f->h : nullptr;
}

bool fail(uint32_t error)
{
    set_last_error(error);
    return false;
}

void split(int64_t v, uint32_t& low, uint32_t& high)
{
    // 4294967301, or 0x100000005, splits into low 5 and high 1. Going through uint64_t makes the
    // shift plain for negative values too.
    low = uint32_t(uint64_t(v));
    high = uint32_t(uint64_t(v) >> 32);
}

// Opens a path by its native name for the operations below.
nt::status open_native(nt::handle& h, const char16_t* path, uint32_t access, uint32_t options)
{
    native_name n(path_of(path));
    // Sharing read, write and delete keeps these short opens from conflicting with other handles
    // through their own share mode.
    return nt::open_file(&h, access | nt::synchronize, n.oa, nullptr,
                         nt::file_share_read | nt::file_share_write | nt::file_share_delete, options);
}

}  // namespace

handle create_file_w(const char16_t* path, uint32_t access, uint32_t share, const security_attributes*,
                     uint32_t disposition, uint32_t flags, handle)
{
    // Volume names go their own way before the file checks, so the rules below on disposition and
    // flags do not apply to them.
    if (path && is_volume_name(path)) return open_volume(path, disposition);
    // Indexed by the Win32 disposition, which runs from create_new = 1 to truncate_existing = 5;
    // slot 0 is a filler. open_always, 4, gives file_open_if. The range check below must stay
    // ahead of the lookup.
    static const uint32_t dispositions[] = {0, nt::file_create, nt::file_overwrite_if, nt::file_open,
                                            nt::file_open_if, nt::file_overwrite};
    // Truncating changes the file, so it is refused unless the caller also asks for write access.
    if (disposition < create_new || disposition > truncate_existing || !path ||
        (disposition == truncate_existing && !(access & (generic_write | file_write_data)))) {
        set_last_error(error_invalid_parameter);
        return invalid_handle_value;
    }
    if (flags & file_flag_overlapped) {
        set_last_error(error_not_supported);
        return invalid_handle_value;
    }
    uint32_t options = nt::file_synchronous_io_nonalert;
    // A folder can only be opened with the backup flag; without it the native open is told to
    // refuse one.
    if (!(flags & file_flag_backup_semantics)) options |= nt::file_non_directory_file;
    if (flags & file_flag_write_through) options |= nt::file_write_through;
    if (flags & file_flag_random_access) options |= nt::file_random_access;
    if (flags & file_flag_sequential_scan) options |= nt::file_sequential_only;
    // Deleting on close needs the delete right on this handle, so it is added even when the caller
    // did not ask for it.
    if (flags & file_flag_delete_on_close) {
        options |= nt::file_delete_on_close;
        access |= delete_access;
    }
    native_name n(path);
    nt::handle h = nullptr;
    nt::io_status_block iosb;
    // Synchronize access is added because the handle is opened for synchronous I/O. The low 16
    // bits of flags are file attributes; the file_flag bits sit above them and were turned into
    // options already.
    nt::status st = nt::create_file(&h, access | nt::synchronize | nt::file_read_attributes, n.oa, &iosb,
                                    flags & 0xFFFF, share, dispositions[disposition], options);
    if (!nt::success(st)) {
        // The general mapping would give error_already_exists, but a create_new that meets an
        // existing file reports error_file_exists.
        set_last_error(st == nt::status::object_name_collision ? error_file_exists : error_from_status(st));
        return invalid_handle_value;
    }
    // From here the file_object owns h, so if the insertion fails and nothing else holds the
    // object, its destructor closes h.
    handle out = insert_handle(std::make_shared<file_object>(h));
    if (!out) return invalid_handle_value;
    bool existed = iosb.information == nt::file_opened || iosb.information == nt::file_overwritten ||
                   iosb.information == nt::file_superseded;
    // The call has succeeded even when error_already_exists is set: it tells a caller of
    // open_always or create_always that the file was there before. With open_existing the last
    // error is plain success.
    set_last_error((disposition == open_always || disposition == create_always) && existed ? error_already_exists
                                                                                        : error_success);
    return out;
}

bool read_file(handle h, void* buffer, uint32_t n, uint32_t* bytes_read, void* overlapped)
{
    // Cleared first, so the early returns below leave a count of 0.
    if (bytes_read) *bytes_read = 0;
    if (overlapped) return fail(error_not_supported);
    // Pipe handles are recognised before native(), which looks only for file_object.
    if (const int fd = pipe_descriptor(h); fd >= 0) return read_pipe(fd, buffer, n, bytes_read);
    nt::handle f = native(h);
    if (!f) return false;
    nt::io_status_block iosb;
    nt::status st = nt::read_file(f, &iosb, buffer, n, nullptr);
    // Reaching the end is a success with a count of 0, not an error; copy_file_w ends its loop on
    // exactly that.
    if (st == nt::status::end_of_file) return set_error_from_status(nt::status::success);
    if (bytes_read && nt::success(st)) *bytes_read = uint32_t(iosb.information);
    return set_error_from_status(st);
}

bool write_file(handle h, const void* data, uint32_t n, uint32_t* written, void* overlapped)
{
    if (written) *written = 0;
    if (overlapped) return fail(error_not_supported);
    if (const int fd = pipe_descriptor(h); fd >= 0) return write_pipe(fd, data, n, written);
    nt::handle f = native(h);
    if (!f) return false;
    nt::io_status_block iosb;
    nt::status st = nt::write_file(f, &iosb, data, n, nullptr);
    // Unlike in read_file, the count is passed on even when the write failed, so a caller sees
    // what the native call reported as written.
    if (written) *written = uint32_t(iosb.information);
    return set_error_from_status(st);
}

bool flush_file_buffers(handle h)
{
    // Volume handles are tried first; when flush_volume says false the handle is treated as a
    // file.
    if (flush_volume(h)) return true;
    nt::handle f = native(h);
    return f && set_error_from_status(nt::flush_buffers_file(f, nullptr));
}

bool set_file_pointer_ex(handle h, int64_t distance, int64_t* new_position, uint32_t method)
{
    nt::handle f = native(h);
    if (!f) return false;
    int64_t base = 0;
    if (method == file_current) {
        if (!set_error_from_status(nt::query_position(f, base))) return false;
    } else if (method == file_end) {
        nt::file_standard_information info;
        if (!set_error_from_status(nt::query_standard_information(f, info))) return false;
        base = info.end_of_file;
    } else if (method != file_begin) {
        return fail(error_invalid_parameter);
    }
    int64_t to = base + distance;
    // Checked before the position is set, so a refused seek leaves the pointer where it was. In a
    // 100-byte file, file_end with -30 goes to 70, while -130 would give -30 and fails.
    if (to < 0) return fail(error_negative_seek);
    if (!set_error_from_status(nt::set_position(f, to))) return false;
    if (new_position) *new_position = to;
    return true;
}

uint32_t set_file_pointer(handle h, int32_t low, int32_t* high, uint32_t method)
{
    // With a high part, low is taken as unsigned so its sign bit cannot spill into the upper half:
    // high -1 and low -10 join to 0xFFFFFFFFFFFFFFF6, which is -10. Without one, low alone is a
    // signed distance.
    int64_t distance = high ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(low)) : int64_t(low);
    int64_t to = 0;
    if (!set_file_pointer_ex(h, distance, &to, method)) return invalid_set_file_pointer;
    uint32_t lo, hi;
    split(to, lo, hi);
    if (high) *high = int32_t(hi);
    // A valid low half can equal invalid_set_file_pointer, so a caller that gets that value must
    // look at the last error, which is success after a good seek.
    return lo;
}

bool get_file_size_ex(handle h, int64_t* size)
{
    nt::handle f = native(h);
    if (!f) return false;
    nt::file_standard_information info;
    if (!set_error_from_status(nt::query_standard_information(f, info))) return false;
    if (size) *size = info.end_of_file;
    return true;
}

uint32_t get_file_size(handle h, uint32_t* size_high)
{
    int64_t size = 0;
    // 0xFFFFFFFF is also the low half of a 4294967295-byte file; the last error, success in that
    // case, tells the two apart.
    if (!get_file_size_ex(h, &size)) return 0xFFFFFFFF;
    uint32_t lo, hi;
    split(size, lo, hi);
    if (size_high) *size_high = hi;
    return lo;
}

bool set_end_of_file(handle h)
{
    nt::handle f = native(h);
    if (!f) return false;
    int64_t pos = 0;
    if (!set_error_from_status(nt::query_position(f, pos))) return false;
    // The current position becomes the new size, so callers move the pointer first.
    return set_error_from_status(nt::set_end_of_file(f, pos));
}

bool get_file_time(handle h, filetime* creation, filetime* last_access, filetime* last_write)
{
    nt::handle f = native(h);
    if (!f) return false;
    nt::file_basic_information info;
    if (!set_error_from_status(nt::query_basic_information(f, info))) return false;
    if (creation) *creation = make_file_time(info.creation_time);
    if (last_access) *last_access = make_file_time(info.last_access_time);
    if (last_write) *last_write = make_file_time(info.last_write_time);
    return true;
}

bool set_file_time(handle h, const filetime* creation, const filetime* last_access, const filetime* last_write)
{
    nt::handle f = native(h);
    if (!f) return false;
    // Times whose pointer is null, and the attributes, stay at the structure's defaults. In native
    // basic information a zero field means leave that value alone.
    nt::file_basic_information info;
    if (creation) info.creation_time = file_time_value(*creation);
    if (last_access) info.last_access_time = file_time_value(*last_access);
    if (last_write) info.last_write_time = file_time_value(*last_write);
    return set_error_from_status(nt::set_basic_information(f, info));
}

uint32_t get_file_attributes_w(const char16_t* path)
{
    native_name n(path_of(path));
    nt::file_basic_information info;
    if (!set_error_from_status(nt::query_attributes_file(n.oa, info))) return invalid_file_attributes;
    return info.file_attributes;
}

bool set_file_attributes_w(const char16_t* path, uint32_t attributes)
{
    nt::handle h = nullptr;
    if (!set_error_from_status(open_native(h, path, file_write_attributes, 0))) return false;
    nt::file_basic_information info;
    // Zero would mean no change to the native call, so clearing all attributes is expressed as
    // file_attribute_normal.
    info.file_attributes = attributes ? attributes : file_attribute_normal;
    nt::status st = nt::set_basic_information(h, info);
    nt::close(h);
    return set_error_from_status(st);
}

bool delete_file_w(const char16_t* path)
{
    nt::handle h = nullptr;
    // The non-directory option makes a folder fail at the open; file_is_a_directory then maps to
    // error_access_denied.
    nt::status st = open_native(h, path, delete_access, nt::file_non_directory_file);
    if (nt::success(st)) {
        // This only marks the file for deletion; it goes once its handles are closed, and so the
        // close follows even if marking failed.
        st = nt::set_disposition(h, true);
        nt::close(h);
    }
    return set_error_from_status(st);
}

bool move_file_ex_w(const char16_t* existing, const char16_t* new_name, uint32_t flags)
{
    // A delayed move is only recorded, and is handled before the null check because that check
    // must not apply to it.
    if (flags & movefile_delay_until_reboot) return record_pending_rename(existing, new_name, flags);
    if (!new_name) return fail(error_invalid_parameter);
    nt::handle h = nullptr;
    native_name from(path_of(existing));
    nt::status st = nt::open_file(&h, delete_access | nt::synchronize, from.oa, nullptr,
                                  nt::file_share_read | nt::file_share_write, 0);
    if (st == nt::status::sharing_violation) return set_error_from_status(st);
    if (nt::success(st)) {
        st = nt::set_rename(h, flags & movefile_replace_existing, nullptr, new_name);
        nt::close(h);
    }
    // A rename cannot cross devices, so the move becomes a copy and a delete, if the caller allows
    // it. The original is deleted only after the copy succeeded. Folders cannot take this route,
    // because copy_file_w opens its source without the backup flag.
    if (st == nt::status::not_same_device && (flags & movefile_copy_allowed)) {
        if (!copy_file_w(existing, new_name, !(flags & movefile_replace_existing))) return false;
        return delete_file_w(existing);
    }
    return set_error_from_status(st);
}

bool move_file_w(const char16_t* existing, const char16_t* new_name)
{
    return move_file_ex_w(existing, new_name, 0);
}

uint32_t query_file_security_text(handle h, std::string& text)
{
    nt::handle f = native(h);
    // This returns the error number itself and leaves the last error alone, so a bad handle has to
    // be named here explicitly.
    return f ? error_from_status(nt::query_security(f, text)) : uint32_t(error_invalid_handle);
}

uint32_t set_file_security_text(handle h, std::string_view text)
{
    nt::handle f = native(h);
    return f ? error_from_status(nt::set_security(f, text)) : uint32_t(error_invalid_handle);
}

bool copy_file_w(const char16_t* existing, const char16_t* new_name, bool fail_if_exists)
{
    // Only reading is shared, so the open fails while someone else has the file open for writing,
    // and no new writer can get in during the copy.
    handle from = create_file_w(existing, generic_read, file_share_read, nullptr, open_existing, 0, nullptr);
    if (from == invalid_handle_value) return false;
    // The folder and read-only bits are not carried over: read-only plus archive, 0x21, becomes
    // 0x20. If nothing remains, the copy is created with file_attribute_normal.
    uint32_t attributes = get_file_attributes_w(existing) & ~(file_attribute_directory | file_attribute_readonly);
    handle to = create_file_w(new_name, generic_write, 0, nullptr, fail_if_exists ? create_new : create_always,
                              attributes ? attributes : file_attribute_normal, nullptr);
    if (to == invalid_handle_value) {
        close_handle(from);
        return false;
    }
    std::vector<char> buffer(65536);
    bool ok = true;
    for (;;) {
        uint32_t n = 0;
        if (!read_file(from, buffer.data(), uint32_t(buffer.size()), &n, nullptr)) {
            ok = false;
            break;
        }
        if (n == 0) break;
        uint32_t written = 0;
        // A write that takes fewer bytes than were read counts as a failure, since going on would
        // leave a gap in the copy.
        if (!write_file(to, buffer.data(), n, &written, nullptr) || written != n) {
            ok = false;
            break;
        }
    }
    filetime write_time;
    // Set after the last write, since writing would move the time again. A failure here does not
    // fail the copy.
    if (ok && get_file_time(from, nullptr, nullptr, &write_time)) set_file_time(to, nullptr, nullptr, &write_time);
    // Saved now because closing the handles and deleting the cut copy can change the last error.
    uint32_t error = get_last_error();
    // The target was opened with no sharing, so it has to be closed before delete_file_w can open
    // it.
    close_handle(to);
    close_handle(from);
    // A copy cut short is no copy: the cut file goes, as the platform's
    // copy removes it, and the error stays the one that stopped it.
    if (!ok) delete_file_w(new_name);
    set_last_error(ok ? error_success : error);
    return ok;
}

bool create_directory_w(const char16_t* path, const security_attributes*)
{
    native_name n(path_of(path));
    nt::handle h = nullptr;
    // file_create refuses a name that exists, which comes out as error_already_exists. The handle
    // is a by-product of creating the folder and is closed at once.
    nt::status st = nt::create_file(&h, nt::file_list_directory | nt::synchronize, n.oa, nullptr,
                                    file_attribute_normal, file_share_read | file_share_write, nt::file_create,
                                    nt::file_directory_file | nt::file_synchronous_io_nonalert);
    if (nt::success(st)) nt::close(h);
    return set_error_from_status(st);
}

bool remove_directory_w(const char16_t* path)
{
    nt::handle h = nullptr;
    // The mirror of delete_file_w: a plain file is refused at the open, and not_a_directory maps
    // to error_directory.
    nt::status st = open_native(h, path, delete_access, nt::file_directory_file);
    if (nt::success(st)) {
        st = nt::set_disposition(h, true);
        nt::close(h);
    }
    return set_error_from_status(st);
}

namespace {
void fill_find_data(const nt::file_directory_information& e, win32_find_data* data)
{
    *data = win32_find_data();
    data->file_attributes = e.file_attributes;
    data->creation_time = make_file_time(e.creation_time);
    data->last_access_time = make_file_time(e.last_access_time);
    data->last_write_time = make_file_time(e.last_write_time);
    split(e.end_of_file, data->file_size_low, data->file_size_high);
    // At most max_path - 1 units are copied, so the zeroed record keeps a terminator and longer
    // names are cut. The copy length is doubled because each unit is two bytes.
    size_t n = std::min(e.file_name.size(), max_path - 1);
    std::memcpy(data->file_name, e.file_name.data(), n * 2);
}
}  // namespace

handle find_first_file_w(const char16_t* pattern, win32_find_data* data)
{
    std::u16string_view p = path_of(pattern);
    size_t cut = p.find_last_of(u"\\/");
    if (!data || cut == p.npos || cut + 1 == p.size()) {
        set_last_error(cut + 1 == p.size() ? error_file_not_found : error_invalid_parameter);
        return invalid_find_handle;
    }
    std::u16string dir(p.substr(0, cut + 1));
    if (dir.size() > 3) dir.pop_back();   // "C:\x" for a folder, "C:\" for a drive
    std::u16string mask(p.substr(cut + 1));
    nt::handle h = nullptr;
    nt::status st = open_native(h, dir.c_str(), nt::file_list_directory, nt::file_directory_file);
    // A missing folder is reported as a path error, which keeps error_file_not_found for a folder
    // that exists but holds no match.
    if (st == nt::status::object_name_not_found || st == nt::status::not_a_directory)
        st = nt::status::object_path_not_found;
    if (!set_error_from_status(st)) return invalid_find_handle;
    // Points into mask, which must outlive the query. Lengths count bytes, so *.txt with 5 units
    // has length 10.
    nt::unicode_string us;
    us.buffer = mask.data();
    us.length = us.maximum_length = uint16_t(mask.size() * 2);
    nt::file_directory_information e;
    // The first query passes the mask and starts the scan from the beginning; the native handle
    // remembers both, so find_next_file_w passes neither.
    st = nt::query_directory_file(h, nullptr, e, &us, true);
    if (!nt::success(st)) {
        nt::close(h);
        set_error_from_status(st == nt::status::no_such_file ? nt::status::object_name_not_found : st);
        return invalid_find_handle;
    }
    fill_find_data(e, data);
    // Up to here a failure had to close h by hand; now the find_object does it.
    handle out = insert_handle(std::make_shared<find_object>(h));
    if (!out) return invalid_find_handle;
    set_last_error(error_success);
    return out;
}

bool find_next_file_w(handle find, win32_find_data* data)
{
    auto f = reference_handle_as<find_object>(find);
    if (!f) return false;
    nt::file_directory_information e;
    nt::status st = nt::query_directory_file(f->h, nullptr, e, nullptr, false);
    // The end of the scan arrives as a failing status: no_more_files sets error_no_more_files,
    // which a caller should check to tell the end from a real error.
    if (!set_error_from_status(st)) return false;
    if (data) fill_find_data(e, data);
    return true;
}

bool find_close(handle find)
{
    // The type is checked first so that a handle of another kind is refused and stays open instead
    // of being closed by mistake.
    if (!reference_handle_as<find_object>(find)) return false;
    return close_handle(find);
}

}  // namespace win
