// file.h: Win32 files over the kernel stand-in's native files: CreateFileW
// with the same dispositions, access and share modes, reads and writes, file
// pointers and sizes, attributes and times, delete, move and copy,
// directories and their listings. Every call sets the thread's last error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/time.h"

namespace win {

struct security_attributes;   // accepted and not applied

inline constexpr uint32_t generic_read = 0x80000000;
inline constexpr uint32_t generic_write = 0x40000000;
inline constexpr uint32_t generic_execute = 0x20000000;
inline constexpr uint32_t generic_all = 0x10000000;
inline constexpr uint32_t delete_access = 0x00010000;
inline constexpr uint32_t file_read_data = 0x0001;
inline constexpr uint32_t file_write_data = 0x0002;
inline constexpr uint32_t file_append_data = 0x0004;
inline constexpr uint32_t file_read_attributes = 0x0080;
inline constexpr uint32_t file_write_attributes = 0x0100;

inline constexpr uint32_t file_share_read = 1;
inline constexpr uint32_t file_share_write = 2;
inline constexpr uint32_t file_share_delete = 4;

inline constexpr uint32_t create_new = 1;
inline constexpr uint32_t create_always = 2;
inline constexpr uint32_t open_existing = 3;
inline constexpr uint32_t open_always = 4;
inline constexpr uint32_t truncate_existing = 5;

inline constexpr uint32_t file_attribute_readonly = 0x0001;
inline constexpr uint32_t file_attribute_hidden = 0x0002;
inline constexpr uint32_t file_attribute_system = 0x0004;
inline constexpr uint32_t file_attribute_directory = 0x0010;
inline constexpr uint32_t file_attribute_archive = 0x0020;
inline constexpr uint32_t file_attribute_normal = 0x0080;
inline constexpr uint32_t file_attribute_temporary = 0x0100;
inline constexpr uint32_t invalid_file_attributes = 0xFFFFFFFF;

inline constexpr uint32_t file_flag_write_through = 0x80000000;
inline constexpr uint32_t file_flag_overlapped = 0x40000000;
inline constexpr uint32_t file_flag_no_buffering = 0x20000000;
inline constexpr uint32_t file_flag_random_access = 0x10000000;
inline constexpr uint32_t file_flag_sequential_scan = 0x08000000;
inline constexpr uint32_t file_flag_delete_on_close = 0x04000000;
inline constexpr uint32_t file_flag_backup_semantics = 0x02000000;

inline constexpr uint32_t file_begin = 0;
inline constexpr uint32_t file_current = 1;
inline constexpr uint32_t file_end = 2;
inline constexpr uint32_t invalid_set_file_pointer = 0xFFFFFFFF;

inline constexpr uint32_t movefile_replace_existing = 0x1;
inline constexpr uint32_t movefile_copy_allowed = 0x2;
inline constexpr uint32_t movefile_delay_until_reboot = 0x4;
inline constexpr uint32_t movefile_write_through = 0x8;

inline constexpr size_t max_path = 260;

// Paths are Windows paths on the machine root; "\\?\" is accepted in front.
// Opening a directory needs file_flag_backup_semantics. The last error after
// a success of open_always and create_always is error_already_exists when the
// file was there; create_new of an existing file fails with error_file_exists.
// Overlapped I/O is not offered: such an open fails with error_not_supported.
handle create_file_w(const char16_t* path, uint32_t desired_access, uint32_t share_mode,
                     const security_attributes* sa, uint32_t creation_disposition,
                     uint32_t flags_and_attributes, handle template_file);
// At the end of the file a read succeeds with 0 bytes.
bool read_file(handle h, void* buffer, uint32_t bytes_to_read, uint32_t* bytes_read, void* overlapped);
bool write_file(handle h, const void* data, uint32_t bytes_to_write, uint32_t* bytes_written, void* overlapped);
bool flush_file_buffers(handle h);
// The low 32 bits of the new position (high ones through `high`), or
// invalid_set_file_pointer with the last error set (error_success when that
// is the low part of a valid position).
uint32_t set_file_pointer(handle h, int32_t distance_low, int32_t* distance_high, uint32_t move_method);
bool set_file_pointer_ex(handle h, int64_t distance, int64_t* new_position, uint32_t move_method);
bool get_file_size_ex(handle h, int64_t* size);
uint32_t get_file_size(handle h, uint32_t* size_high);
bool set_end_of_file(handle h);
bool get_file_time(handle h, filetime* creation, filetime* last_access, filetime* last_write);
// Null times are left as they are.
bool set_file_time(handle h, const filetime* creation, const filetime* last_access, const filetime* last_write);

uint32_t get_file_attributes_w(const char16_t* path);
bool set_file_attributes_w(const char16_t* path, uint32_t attributes);
bool delete_file_w(const char16_t* path);
// With movefile_delay_until_reboot nothing moves now: the pair (the target
// may be null: a deletion) is appended to the machine's pending rename
// operations in the registry, where the system would act on them at the
// next start (nothing acts on them here).
bool move_file_ex_w(const char16_t* existing, const char16_t* new_name, uint32_t flags);
bool move_file_w(const char16_t* existing, const char16_t* new_name);
bool copy_file_w(const char16_t* existing, const char16_t* new_name, bool fail_if_exists);
bool create_directory_w(const char16_t* path, const security_attributes* sa);
bool remove_directory_w(const char16_t* path);

struct win32_find_data {
    uint32_t file_attributes = 0;
    filetime creation_time;
    filetime last_access_time;
    filetime last_write_time;
    uint32_t file_size_high = 0;
    uint32_t file_size_low = 0;
    char16_t file_name[max_path] = {};
    char16_t alternate_file_name[14] = {};
};
inline const handle invalid_find_handle = invalid_handle_value;
// A directory's entries that match the pattern's last name ("*", "?");
// "." and ".." included. No match: error_file_not_found; a missing
// directory: error_path_not_found; past the last: error_no_more_files.
handle find_first_file_w(const char16_t* pattern, win32_find_data* data);
bool find_next_file_w(handle find, win32_find_data* data);
bool find_close(handle find);

// Volumes: "\\.\X:" opens a drive of the machine root as a volume handle,
// whose only use here is flush_file_buffers (it writes the host's caches
// of the drive's folder out). get_volume_information_w answers for the
// root "X:\" or "\\.\X:\" of a drive the machine has (a serial number,
// "NTFS"); any other name fails with error_path_not_found.
bool get_volume_information_w(const char16_t* root, char16_t* volume_name, uint32_t volume_name_size,
                              uint32_t* serial_number, uint32_t* max_component_length, uint32_t* file_system_flags,
                              char16_t* file_system_name, uint32_t file_system_name_size);
// The stored access-list text of a file or folder handle (nt::query_security
// and nt::set_security); 0 or the Win32 error. The Win32 security calls
// read and write the list through these.
uint32_t query_file_security_text(handle h, std::string& text);
uint32_t set_file_security_text(handle h, std::string_view text);

// SetErrorMode: the process's error mode; returns the one before.
inline constexpr uint32_t sem_failcriticalerrors = 0x0001;
uint32_t set_error_mode(uint32_t mode);

}  // namespace win
