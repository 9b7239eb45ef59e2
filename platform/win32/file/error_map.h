// error_map.h: the Win32 error numbers the file and registry stand-ins
// report, and the one mapping from a kernel status to them.
#pragma once

#include <cstdint>

#include "platform/nt/status.h"
#include "platform/win32/sync/win_error.h"

namespace win {

inline constexpr uint32_t error_invalid_function = 1;
inline constexpr uint32_t error_path_not_found = 3;
inline constexpr uint32_t error_not_same_device = 17;
inline constexpr uint32_t error_no_more_files = 18;
inline constexpr uint32_t error_gen_failure = 31;
inline constexpr uint32_t error_sharing_violation = 32;
inline constexpr uint32_t error_handle_eof = 38;
inline constexpr uint32_t error_file_exists = 80;
inline constexpr uint32_t error_disk_full = 112;
inline constexpr uint32_t error_insufficient_buffer = 122;
inline constexpr uint32_t error_invalid_name = 123;
inline constexpr uint32_t error_negative_seek = 131;
inline constexpr uint32_t error_dir_not_empty = 145;
inline constexpr uint32_t error_bad_pathname = 161;
inline constexpr uint32_t error_more_data = 234;
inline constexpr uint32_t error_no_more_items = 259;
inline constexpr uint32_t error_directory = 267;
inline constexpr uint32_t error_operation_aborted = 995;
inline constexpr uint32_t error_badkey = 1010;
inline constexpr uint32_t error_registry_io_failed = 1016;
inline constexpr uint32_t error_key_deleted = 1018;
inline constexpr uint32_t error_io_device = 1117;
inline constexpr uint32_t error_timeout = 1460;
inline constexpr uint32_t error_not_enough_quota = 1816;
inline constexpr uint32_t error_internal_error = 1359;

// The Win32 error of a status, as the platform translates it (success is 0).
uint32_t error_from_status(nt::status st) noexcept;

// Sets the thread's last error from a status; true for a success status.
bool set_error_from_status(nt::status st) noexcept;

}  // namespace win
