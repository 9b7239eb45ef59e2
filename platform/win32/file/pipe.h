// pipe.h: anonymous pipes (CreatePipe) over host pipes, handle inheritance
// flags and DuplicateHandle. A pipe end reads and writes through ReadFile
// and WriteFile; a child started with standard handles gets the ends it
// was given as its input, output and error.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

struct security_attributes;

// SECURITY_ATTRIBUTES: only inherit_handle is applied.
struct security_attributes_record {
    uint32_t length = sizeof(security_attributes_record);
    void* descriptor = nullptr;
    int32_t inherit_handle = 0;
};

inline constexpr uint32_t handle_flag_inherit = 0x1;
inline constexpr uint32_t duplicate_close_source = 0x1;
inline constexpr uint32_t duplicate_same_access = 0x2;
inline constexpr uint32_t error_broken_pipe = 109;

// Two ends of a new pipe; the ends are inheritable when the attributes say
// so. The size is a hint and not applied.
bool create_pipe(handle* read_end, handle* write_end, const security_attributes_record* attributes, uint32_t size);
// Sets the inherit flag of a pipe end (other handles accept it and keep no
// flag: only pipe ends are handed to children here).
bool set_handle_information(handle h, uint32_t mask, uint32_t flags);
// A new handle within this process (the process handles must be the
// current process's pseudo-handle, -1): a pipe end becomes a second end on
// the same pipe with its own inherit flag; any other object gets a second
// handle on the same object. With duplicate_close_source the source handle
// is closed.
bool duplicate_handle(handle source_process, handle source, handle target_process, handle* target,
                      uint32_t access, bool inherit, uint32_t options);

// The host descriptor of a pipe end and its inherit flag; -1 for a handle
// that is no pipe end (the last error is left alone).
int pipe_descriptor(handle h, bool* inheritable = nullptr);
// ReadFile and WriteFile of a pipe end: a read at the end of the data
// (every write end closed) fails with error_broken_pipe, as does a write
// when no read end is left.
bool read_pipe(int fd, void* buffer, uint32_t n, uint32_t* bytes_read);
bool write_pipe(int fd, const void* data, uint32_t n, uint32_t* written);

}  // namespace win
