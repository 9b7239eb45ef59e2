// file.h: native files of the kernel stand-in: create and open with
// dispositions, access and share modes (enforced between handles and between
// processes), reads and writes, positions, sizes, attributes and times,
// delete and rename, directory listings. Paths are Windows paths on the
// machine root ("\??\C:\x", "\DosDevices\C:\x", "C:\x").
#pragma once

#include <cstdint>
#include <string>

#include "platform/nt/object.h"

namespace nt {

// Access rights.
inline constexpr uint32_t file_read_data = 0x0001;
inline constexpr uint32_t file_list_directory = 0x0001;
inline constexpr uint32_t file_write_data = 0x0002;
inline constexpr uint32_t file_append_data = 0x0004;
inline constexpr uint32_t file_read_ea = 0x0008;
inline constexpr uint32_t file_write_ea = 0x0010;
inline constexpr uint32_t file_execute = 0x0020;
inline constexpr uint32_t file_read_attributes = 0x0080;
inline constexpr uint32_t file_write_attributes = 0x0100;
inline constexpr uint32_t delete_access = 0x00010000;
inline constexpr uint32_t read_control = 0x00020000;
inline constexpr uint32_t write_dac = 0x00040000;
inline constexpr uint32_t synchronize = 0x00100000;
inline constexpr uint32_t generic_all = 0x10000000;
inline constexpr uint32_t generic_execute = 0x20000000;
inline constexpr uint32_t generic_write = 0x40000000;
inline constexpr uint32_t generic_read = 0x80000000;
inline constexpr uint32_t file_generic_read = 0x00120089;
inline constexpr uint32_t file_generic_write = 0x00120116;
inline constexpr uint32_t file_all_access = 0x001F01FF;

// Share modes.
inline constexpr uint32_t file_share_read = 1;
inline constexpr uint32_t file_share_write = 2;
inline constexpr uint32_t file_share_delete = 4;

// Create dispositions.
inline constexpr uint32_t file_supersede = 0;
inline constexpr uint32_t file_open = 1;
inline constexpr uint32_t file_create = 2;
inline constexpr uint32_t file_open_if = 3;
inline constexpr uint32_t file_overwrite = 4;
inline constexpr uint32_t file_overwrite_if = 5;

// Create options.
inline constexpr uint32_t file_directory_file = 0x0001;
inline constexpr uint32_t file_write_through = 0x0002;
inline constexpr uint32_t file_sequential_only = 0x0004;
inline constexpr uint32_t file_synchronous_io_alert = 0x0010;
inline constexpr uint32_t file_synchronous_io_nonalert = 0x0020;
inline constexpr uint32_t file_non_directory_file = 0x0040;
inline constexpr uint32_t file_random_access = 0x0800;
inline constexpr uint32_t file_delete_on_close = 0x1000;

// What a create did (io_status_block::information).
inline constexpr uint64_t file_superseded = 0;
inline constexpr uint64_t file_opened = 1;
inline constexpr uint64_t file_created = 2;
inline constexpr uint64_t file_overwritten = 3;

// Attributes. Read-only is the host file's write permission; hidden,
// system, archive and temporary live in an extended attribute where the
// host file system has them.
inline constexpr uint32_t file_attribute_readonly = 0x0001;
inline constexpr uint32_t file_attribute_hidden = 0x0002;
inline constexpr uint32_t file_attribute_system = 0x0004;
inline constexpr uint32_t file_attribute_directory = 0x0010;
inline constexpr uint32_t file_attribute_archive = 0x0020;
inline constexpr uint32_t file_attribute_normal = 0x0080;
inline constexpr uint32_t file_attribute_temporary = 0x0100;

// Times in 100-ns units since 1601 (UTC); 0 in a set request: unchanged.
struct file_basic_information {
    int64_t creation_time = 0;
    int64_t last_access_time = 0;
    int64_t last_write_time = 0;
    int64_t change_time = 0;
    uint32_t file_attributes = 0;
};

struct file_standard_information {
    int64_t allocation_size = 0;
    int64_t end_of_file = 0;
    uint32_t number_of_links = 0;
    bool delete_pending = false;
    bool directory = false;
};

struct file_directory_information {
    int64_t creation_time = 0;
    int64_t last_access_time = 0;
    int64_t last_write_time = 0;
    int64_t change_time = 0;
    int64_t end_of_file = 0;
    int64_t allocation_size = 0;
    uint32_t file_attributes = 0;
    std::u16string file_name;
};

// ZwCreateFile. Errors: object_name_not_found, object_path_not_found (a
// folder of the path is missing), object_name_collision (file_create of an
// existing name), object_name_invalid and object_path_syntax_bad (a path
// that is no Windows path on the root or escapes it), sharing_violation,
// delete_pending, access_denied (writing a read-only file), cannot_delete
// (delete-on-close of a read-only file), invalid_parameter (delete-on-close
// without delete access, a bad disposition), file_is_a_directory and
// not_a_directory (the options ask for the other kind).
status create_file(handle* out, uint32_t desired_access, const object_attributes& attributes,
                   io_status_block* iosb, uint32_t file_attributes, uint32_t share_access,
                   uint32_t create_disposition, uint32_t create_options);
// ZwOpenFile: create_file with file_open and normal attributes.
status open_file(handle* out, uint32_t desired_access, const object_attributes& attributes,
                 io_status_block* iosb, uint32_t share_access, uint32_t open_options);

// Reads and writes at byte_offset, or at the handle's position when it is
// null (the position then moves on). A read at or past the end gives
// end_of_file; a handle without the access gives access_denied.
status read_file(handle h, io_status_block* iosb, void* buffer, uint32_t length, const int64_t* byte_offset);
status write_file(handle h, io_status_block* iosb, const void* data, uint32_t length, const int64_t* byte_offset);
status flush_buffers_file(handle h, io_status_block* iosb);

// Fault injection for tests: asked before every write (and every read)
// with the file's Windows path; a status other than success fails the
// write with it (disk_full stands for a full disk) or the read (a device
// error). The default fails nothing.
struct file_faults {
    virtual status on_write(std::u16string_view win_path, uint32_t length) { return status::success; }
    virtual status on_read(std::u16string_view /*win_path*/, uint32_t /*length*/) { return status::success; }
protected:
    ~file_faults() = default;
};
// Installs a fault object (null: none); returns the previous one.
file_faults* set_file_faults(file_faults* faults) noexcept;

// Information of an open file.
status query_position(handle h, int64_t& position);
status set_position(handle h, int64_t position);
status query_standard_information(handle h, file_standard_information& out);
status query_basic_information(handle h, file_basic_information& out);
status set_basic_information(handle h, const file_basic_information& in);
status set_end_of_file(handle h, int64_t end);
// Marks the file (needs delete access) for deletion when its last handle
// closes; a directory must be empty.
status set_disposition(handle h, bool delete_file);
// Renames the file of a handle opened with delete access. The new name is
// absolute, or relative to root (a directory handle). Without replace an
// existing target gives object_name_collision; with it a target that is a
// directory or open by any handle gives access_denied.
status set_rename(handle h, bool replace_if_exists, handle root, std::u16string_view new_name);

// One entry of the directory of a handle (opened with file_list_directory)
// per call, "." and ".." included; the pattern ("*" and "?" wildcards,
// without regard to case) is taken by the first call or a restart.
// no_such_file when nothing matched, no_more_files past the last entry.
status query_directory_file(handle h, io_status_block* iosb, file_directory_information& out,
                            const unicode_string* pattern, bool restart_scan);

// ZwQueryAttributesFile and ZwDeleteFile by name.
status query_attributes_file(const object_attributes& attributes, file_basic_information& out);
status delete_file(const object_attributes& attributes);

// The Windows path of an open file, as it was opened or last renamed.
status query_name(handle h, std::u16string& out);

// The access list of a file or folder as the Win32 layer writes it: an
// opaque text of at most max_security_text bytes, kept in an extended
// attribute of the host file, so that it goes with the file when it is
// renamed and goes away with it; host permissions do not change. Nothing
// kept reads as an empty text (the default access). Reading needs
// read_control, writing write_dac; not_supported where the host file
// system keeps no extended attributes.
inline constexpr size_t max_security_text = 16384;
status query_security(handle h, std::string& out);
status set_security(handle h, std::string_view text);

}  // namespace nt
