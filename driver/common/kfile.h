// kfile.h: the driver's system primitives beside its files: the image name
// of a process and of a request's sender, the boot guard in the service
// key, checks of buffers that user mode hands over, and counted strings.
#pragma once

#include <cstdint>
#include <string>

#include "platform/nt/dispatcher.h"
#include "platform/nt/io.h"
#include "platform/nt/object.h"

namespace cl {

// The process a thread works for: its id and image file name without the
// folder ("Idle" for 0, "System" for 4). Only at PASSIVE_LEVEL. On failure
// the name holds the reason: "(not PASSIVE_LEVEL)", "(address error)",
// "(open error)", "(query error)", "(query error 2)", "(query error 3)".
bool thread_process_image_name(nt::kthread* thread, uint32_t& process_id, std::u16string& name);
// "(IRP cancelled)"; else "<image> (<id>)" of the sending process, or the
// reason it could not be named.
std::u16string irp_requestor_name(const nt::irp& request);

// The boot guard. With `dont_load` non-zero from a start that did not
// finish, clears it and answers 0 (skip this start); else sets it to `value`,
// flushes the key and answers 1. The driver clears it once it has started.
int dont_load_check(const char16_t* service_key, uint32_t value);
void dont_load_set(const char16_t* service_key, uint32_t value);

// Mode bits of check_memory_access.
inline constexpr uint32_t memory_user_space = 0x10;
inline constexpr uint32_t memory_kernel_space = 0x20;
inline constexpr uint32_t memory_probe_read = 0x101;
inline constexpr uint32_t memory_probe_write = 0x102;
// Checks a buffer handed over by user mode; with a name, a failure is
// reported on tracer list 1. Length 0 is always fine.
bool check_memory_access(const void* address, uint32_t length, uint32_t mode, const char* name);
// Touch the first byte, the first byte of every page inside and the last
// one; false on an access fault. The write probe puts each byte back.
bool touch_pages_read(const void* address, uint32_t length);
bool touch_pages_write(void* address, uint32_t length);
void memory_access_report(const char* format, const char* name, const void* address);
void memory_access_report_n(const char* format, const char* name, const void* address, uint32_t length);

// Counted strings to string objects (trailing NULs removed) and a counted
// string over a NUL-terminated text.
void unicode_string_to_wstring_trim(std::u16string& out, const nt::unicode_string& in);
std::u16string& unicode_string_to_wstring(std::u16string& out, const nt::unicode_string& in);
void init_unicode_string(const char16_t* text, nt::unicode_string& out);

}  // namespace cl
