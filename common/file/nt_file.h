// nt_file.h: the driver's file primitives over the kernel's native file
// calls. Each runs only at PASSIVE_LEVEL; above it, it writes its
// "IRQL > 0" line to the error tracer list and fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sync/build.h"

#if KORVALUNE_KERNEL
#include "common/time/packed_time.h"
#include "platform/nt/object.h"

namespace cl {

// "C:\x" becomes "\DosDevices\C:\x" (the drive letter in upper case); an
// object path ("\...") and the empty path stay as they are.
std::u16string dos_path_to_nt_path(std::u16string_view path);

// Opens by the library's mode bits (access in bits 0-1, disposition in
// 0x700, 0x10 random, 0x20 sequential, 0x40 delete on close with 0x100,
// 0x10000 write-through) and share value (0x10 none, 0x20 read, 0x30 write,
// 0x40 read and write). A refused combination sets status -1 and opens
// nothing. Returns null on failure.
nt::handle nt_open(std::u16string_view path, uint32_t mode, uint32_t share, int32_t& status);
// 0, or -1 when closing failed.
int nt_close(nt::handle h);
// One read or write at the file's position: the byte count, or -1 for a
// failure status (the end of the file included).
int64_t nt_read(nt::handle h, void* buffer, int64_t count, int32_t* status = nullptr);
int64_t nt_write(nt::handle h, const void* data, int64_t count, int32_t* status = nullptr);
// Origin 0 start, 1 current, 2 end; the new position, or -1.
int64_t nt_seek(nt::handle h, int64_t offset, int origin);
// Sets the end of the file at its position: 0, or -1.
int nt_trunc(nt::handle h);
// Deletes a file that no other handle holds: 0, or -1.
int nt_remove(std::u16string_view path);
// Renames a file, never over an existing one: 0, or -1.
int urename(std::u16string_view old_path, std::u16string_view new_path);
// The attributes of a file or folder; true when found.
bool nt_get_file_attr(std::u16string_view path, uint32_t& attributes, int32_t* status = nullptr);
// The last-write time in local time, packed to the second; true when found.
bool nt_get_file_time(std::u16string_view path, packed_time& out);

}  // namespace cl
#endif
