// minidump.h: MiniDumpWriteDump of the debug-help library: the documented
// minidump file (header, stream directory, system information, thread list
// with the faulting thread's context and stack, module list, exception
// stream and memory list) and the callback that shapes it.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/win32/crash/exception.h"
#include "platform/win32/sync/handle_table.h"

namespace win {

// Dump types (bits of MINIDUMP_TYPE).
inline constexpr uint32_t minidump_normal = 0x0;
inline constexpr uint32_t minidump_with_data_segs = 0x1;
inline constexpr uint32_t minidump_with_full_memory = 0x2;
inline constexpr uint32_t minidump_with_handle_data = 0x4;
inline constexpr uint32_t minidump_with_unloaded_modules = 0x20;
inline constexpr uint32_t minidump_with_indirectly_referenced_memory = 0x40;
inline constexpr uint32_t minidump_with_process_thread_data = 0x100;
inline constexpr uint32_t minidump_with_private_read_write_memory = 0x200;
inline constexpr uint32_t minidump_with_full_memory_info = 0x800;
inline constexpr uint32_t minidump_with_thread_info = 0x1000;
inline constexpr uint32_t minidump_with_full_auxiliary_state = 0x8000;
inline constexpr uint32_t minidump_with_private_write_copy_memory = 0x10000;
inline constexpr uint32_t minidump_ignore_inaccessible_memory = 0x20000;
inline constexpr uint32_t minidump_with_token_information = 0x40000;
inline constexpr uint32_t minidump_valid_type_flags = 0x01FFFFFF;

// Stream types of the file.
inline constexpr uint32_t thread_list_stream = 3;
inline constexpr uint32_t module_list_stream = 4;
inline constexpr uint32_t memory_list_stream = 5;
inline constexpr uint32_t exception_stream = 6;
inline constexpr uint32_t system_info_stream = 7;
inline constexpr uint32_t minidump_signature = 0x504D444D;   // "MDMP"
inline constexpr uint32_t minidump_version = 0xA793;

// Callback types.
inline constexpr uint32_t module_callback = 0;
inline constexpr uint32_t thread_callback = 1;
inline constexpr uint32_t memory_callback = 5;
inline constexpr uint32_t cancel_callback = 6;
inline constexpr uint32_t write_kernel_minidump_callback = 7;
inline constexpr uint32_t remove_memory_callback = 9;
inline constexpr uint32_t include_vm_region_callback = 10;
inline constexpr uint32_t io_start_callback = 11;
inline constexpr uint32_t io_write_all_callback = 12;
inline constexpr uint32_t io_finish_callback = 13;
inline constexpr uint32_t read_memory_failure_callback = 14;
inline constexpr uint32_t secondary_flags_callback = 15;

// Module write flags.
inline constexpr uint32_t module_write_module = 0x1;
inline constexpr uint32_t module_write_data_seg = 0x2;
inline constexpr uint32_t module_write_misc_record = 0x4;
inline constexpr uint32_t module_write_cv_record = 0x8;

struct vs_fixed_file_info {
    uint32_t signature = 0xFEEF04BD;
    uint32_t struc_version = 0x00010000;
    uint32_t file_version_ms = 0, file_version_ls = 0;
    uint32_t product_version_ms = 0, product_version_ls = 0;
    uint32_t file_flags_mask = 0, file_flags = 0, file_os = 0, file_type = 0, file_subtype = 0;
    uint32_t file_date_ms = 0, file_date_ls = 0;
};

struct minidump_module_callback {
    const char16_t* full_path = nullptr;
    uint64_t base_of_image = 0;
    uint32_t size_of_image = 0;
    uint32_t check_sum = 0;
    uint32_t time_date_stamp = 0;
    vs_fixed_file_info version_info;
};

struct minidump_callback_input {
    uint32_t process_id = 0;
    handle process_handle = nullptr;
    uint32_t callback_type = 0;
    minidump_module_callback module;   // for module_callback
};

struct minidump_memory_info {
    uint64_t memory_base;
    uint32_t memory_size;
};

struct minidump_cancel {
    int32_t check_cancel;
    int32_t cancel;
};

struct minidump_callback_output {
    union {
        uint32_t module_write_flags;
        uint32_t thread_write_flags;
        uint32_t secondary_flags;
        minidump_memory_info memory;
        minidump_cancel cancel;
        int32_t status;
    };
};

using minidump_callback_routine = int32_t (*)(void* param, const minidump_callback_input* input,
                                               minidump_callback_output* output);

struct minidump_callback_information {
    minidump_callback_routine callback_routine = nullptr;
    void* callback_param = nullptr;
};

struct minidump_exception_information {
    uint32_t thread_id = 0;
    win::exception_pointers* exception_pointers = nullptr;
    bool client_pointers = false;
};

// GetCurrentProcess: the pseudo handle of the calling process.
handle get_current_process();

// Writes the dump of the current process into the file. Fails with
// error_invalid_handle for another process or a file handle that cannot be
// written, and with 0x80070057 for type bits it does not know. The stand-in
// writes the faulting (or calling) thread alone; readable memory only, a
// full-memory dump keeps the process's writable mappings up to 64 MiB each
// and 512 MiB in all. One dump is written at a time (error_busy, 170, for a
// second one meanwhile).
bool mini_dump_write_dump(handle process, uint32_t process_id, handle file, uint32_t dump_type,
                          const minidump_exception_information* exception_param, const void* user_stream_param,
                          const minidump_callback_information* callback_param);

// The crash path of the same writer: into a descriptor that a
// crash_dump_file gave, allocating no memory and taking no lock (the
// crashed thread may hold the heap's lock). Module names below the machine
// root use the root as the last prepare saw it.
bool mini_dump_write_dump_fd(int fd, uint32_t dump_type, const minidump_exception_information* exception_param,
                             const minidump_callback_information* callback_param) noexcept;

// A dump file named while the program starts: prepare maps its Windows path
// to the host file then (the folder need not exist yet); create makes or
// replaces the file at the crash, readable and writable by its owner alone
// (mode 0600), without allocating: the descriptor, or -1 with the last error.
class crash_dump_file {
public:
    bool prepare(std::u16string_view windows_path);
    int create() const noexcept;

private:
    char host[4096] = {};
};

}  // namespace win
