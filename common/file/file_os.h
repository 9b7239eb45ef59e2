// file_os.h: the file primitives under the library's file classes: the
// native file calls in the driver, the Win32 ones in the programs. The two
// builds differ only here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/build.h"

namespace cl {

// Open-mode bits of the library.
inline constexpr uint32_t open_read = 0x0;
inline constexpr uint32_t open_write = 0x1;
inline constexpr uint32_t open_read_write = 0x2;
inline constexpr uint32_t open_access_mask = 0x3;
inline constexpr uint32_t open_append = 0x8;
inline constexpr uint32_t open_random = 0x10;
inline constexpr uint32_t open_sequential = 0x20;
inline constexpr uint32_t open_delete_on_close = 0x40;   // with open_create only
inline constexpr uint32_t open_no_inherit = 0x80;
inline constexpr uint32_t open_create = 0x100;
inline constexpr uint32_t open_truncate = 0x200;
inline constexpr uint32_t open_exclusive = 0x400;
inline constexpr uint32_t open_short_lived = 0x1000;
inline constexpr uint32_t open_text = 0x4000;
inline constexpr uint32_t open_binary = 0x8000;
inline constexpr uint32_t open_write_through = 0x10000;
// What a temporary file adds to its caller's mode.
inline constexpr uint32_t open_temporary = open_create | open_exclusive | open_delete_on_close | open_short_lived;

// Share values: exactly one of the four; the programs also take
// share_delete added (others may delete or rename the file).
inline constexpr uint32_t share_none = 0x10;
inline constexpr uint32_t share_read = 0x20;
inline constexpr uint32_t share_write = 0x30;
inline constexpr uint32_t share_read_write = 0x40;
inline constexpr uint32_t share_delete = 0x100;

// A file handle of the build, and the value of a closed one.
using file_handle_t = void*;
#if KORVALUNE_KERNEL
inline const file_handle_t closed_file_handle = nullptr;
#else
inline const file_handle_t closed_file_handle = reinterpret_cast<file_handle_t>(intptr_t(-1));
#endif

// Error codes as the build keeps them: the NT status (as its 32 bits) in the
// driver, the Win32 error number in the programs.
#if KORVALUNE_KERNEL
inline constexpr uint32_t file_error_not_found = 0xC0000034;        // STATUS_OBJECT_NAME_NOT_FOUND
inline constexpr uint32_t file_error_path_not_found = 0xC000003A;   // STATUS_OBJECT_PATH_NOT_FOUND
inline constexpr uint32_t file_error_sharing = 0xC0000043;          // STATUS_SHARING_VIOLATION
inline constexpr uint32_t file_error_exists = 0xC0000035;           // STATUS_OBJECT_NAME_COLLISION
inline constexpr uint32_t file_error_end_of_file = 0xC0000011;      // STATUS_END_OF_FILE
#else
inline constexpr uint32_t file_error_not_found = 2;                 // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t file_error_path_not_found = 3;            // ERROR_PATH_NOT_FOUND
inline constexpr uint32_t file_error_sharing = 32;                  // ERROR_SHARING_VIOLATION
inline constexpr uint32_t file_error_exists = 80;                   // ERROR_FILE_EXISTS
inline constexpr uint32_t file_error_end_of_file = 38;              // ERROR_HANDLE_EOF
#endif
// A mode or share value refused without asking the system (-1 in both).
inline constexpr uint32_t file_error_bad_mode = 0xFFFFFFFF;

// Opens a file by the library's mode and share values; closed_file_handle
// with the error on failure, error 0 on success.
file_handle_t open_file_handle(std::u16string_view path, uint32_t mode, uint32_t share, uint32_t& error);
bool close_file_handle(file_handle_t h);
// Bytes moved, or -1 with the error. A negative count counts as 0. The
// driver's read at the end of the file fails (its status says so), the
// programs' read returns 0.
int64_t read_file_handle(file_handle_t h, void* buffer, int64_t count, uint32_t& error);
int64_t write_file_handle(file_handle_t h, const void* data, int64_t count, uint32_t& error);
// Origin 0 start, 1 current, 2 end; the new position or -1.
int64_t seek_file(file_handle_t h, int64_t offset, int origin);
// Cuts the file at the handle's position.
bool truncate_file_handle(file_handle_t h);
// The size, or -1.
int64_t file_handle_size(file_handle_t h);
// Deletes a file by name.
bool remove_file(std::u16string_view path);
// Writes what the system holds of the file to the disk.
bool sync_file_handle(file_handle_t h);
// Renames a closed file over another one, which it replaces in one step:
// a reader sees the old file or the new one, never a mix. Fails while any
// handle holds the target.
bool replace_file(std::u16string_view from, std::u16string_view to, uint32_t& error);
// The last-write time as the file system keeps it (100-ns units since
// 1601, UTC, nothing rounded away) and the size of a file by name; false
// when the file cannot be asked.
bool file_stamp(std::u16string_view path, int64_t& write_time, int64_t& size);
// Writes a folder's entries to the disk, so that a rename in it lasts.
bool sync_folder(std::u16string_view dir);
// The names (without the folder) of the files in dir that match pattern
// ("*" and "?"); folders are left out.
std::vector<std::u16string> list_files(std::u16string_view dir, std::u16string_view pattern);

}  // namespace cl
