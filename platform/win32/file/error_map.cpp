// error_map.cpp: kernel status to Win32 error.
#include "platform/win32/file/error_map.h"

namespace win {

// Translates kernel statuses to Win32 error numbers through one switch, and stores the result as
// the thread's last error for callers that want that too. Several statuses can share one error, so
// the translation cannot be reversed. A listed status takes its error whether or not it counts as
// a success; only unlisted ones are judged by nt::success.
uint32_t error_from_status(nt::status st) noexcept
{
    using nt::status;
    switch (st) {
    case status::object_name_not_found:
    case status::no_such_file: return error_file_not_found;
    case status::object_path_not_found: return error_path_not_found;
    case status::object_path_syntax_bad: return error_bad_pathname;
    case status::object_path_invalid:
    case status::object_name_invalid: return error_invalid_name;
    case status::access_denied:
    case status::cannot_delete:
    case status::delete_pending:
    case status::file_is_a_directory: return error_access_denied;
    case status::sharing_violation: return error_sharing_violation;
    // create_file_w replaces this with error_file_exists for its own callers; creating a directory
    // keeps error_already_exists.
    case status::object_name_collision: return error_already_exists;
    case status::invalid_handle:
    case status::object_type_mismatch: return error_invalid_handle;
    case status::no_memory:
    case status::insufficient_resources: return error_not_enough_memory;
    case status::quota_exceeded: return error_not_enough_quota;
    case status::invalid_parameter:
    case status::invalid_info_class:
    case status::invalid_cid: return error_invalid_parameter;
    case status::disk_full: return error_disk_full;
    case status::directory_not_empty: return error_dir_not_empty;
    case status::not_a_directory: return error_directory;
    case status::end_of_file: return error_handle_eof;
    case status::no_more_files: return error_no_more_files;
    case status::no_more_entries: return error_no_more_items;
    case status::buffer_overflow: return error_more_data;
    case status::buffer_too_small:
    case status::info_length_mismatch: return error_insufficient_buffer;
    case status::not_supported: return error_not_supported;
    case status::not_same_device: return error_not_same_device;
    case status::not_implemented:
    case status::invalid_device_request: return error_invalid_function;
    case status::io_timeout:
    case status::timeout: return error_timeout;
    case status::registry_io_failed: return error_registry_io_failed;
    case status::key_deleted: return error_key_deleted;
    case status::io_device_error: return error_io_device;
    case status::cancelled: return error_operation_aborted;
    case status::internal_error: return error_internal_error;
    // An unlisted failure becomes error_gen_failure, so a new status needs a case here before
    // callers can tell it apart.
    default: return nt::success(st) ? error_success : error_gen_failure;
    }
}

bool set_error_from_status(nt::status st) noexcept
{
    set_last_error(error_from_status(st));
    // The answer follows the status, not the mapped number, so a listed success status could
    // return true with a nonzero last error.
    return nt::success(st);
}

}  // namespace win
