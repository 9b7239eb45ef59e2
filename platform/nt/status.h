// status.h: kernel status codes as the driver's code sees them, and the one
// place where a host errno becomes a status.
#pragma once

#include <cstdint>

namespace nt {

// A status is a signed 32-bit value: negative values are errors, the high two
// bits give the severity, as on the home platform.
enum class status : int32_t {
    success = 0,
    wait_0 = 0,
    wait_1 = 1,
    wait_63 = 63,
    abandoned_wait_0 = 0x80,
    timeout = 0x102,
    pending = 0x103,
    buffer_overflow = int32_t(0x80000005),
    no_more_files = int32_t(0x80000006),
    no_more_entries = int32_t(0x8000001A),
    unsuccessful = int32_t(0xC0000001),
    not_implemented = int32_t(0xC0000002),
    invalid_info_class = int32_t(0xC0000003),
    info_length_mismatch = int32_t(0xC0000004),
    invalid_handle = int32_t(0xC0000008),
    invalid_cid = int32_t(0xC000000B),
    invalid_parameter = int32_t(0xC000000D),
    no_such_file = int32_t(0xC000000F),
    invalid_device_request = int32_t(0xC0000010),
    end_of_file = int32_t(0xC0000011),
    no_memory = int32_t(0xC0000017),
    access_denied = int32_t(0xC0000022),
    buffer_too_small = int32_t(0xC0000023),
    object_type_mismatch = int32_t(0xC0000024),
    object_name_invalid = int32_t(0xC0000033),
    object_name_not_found = int32_t(0xC0000034),
    object_name_collision = int32_t(0xC0000035),
    object_path_invalid = int32_t(0xC0000039),
    object_path_not_found = int32_t(0xC000003A),
    object_path_syntax_bad = int32_t(0xC000003B),
    sharing_violation = int32_t(0xC0000043),
    quota_exceeded = int32_t(0xC0000044),
    delete_pending = int32_t(0xC0000056),
    disk_full = int32_t(0xC000007F),
    insufficient_resources = int32_t(0xC000009A),
    file_is_a_directory = int32_t(0xC00000BA),
    not_supported = int32_t(0xC00000BB),
    not_same_device = int32_t(0xC00000D4),
    io_timeout = int32_t(0xC00000B5),
    registry_io_failed = int32_t(0xC000014D),
    io_device_error = int32_t(0xC0000185),
    directory_not_empty = int32_t(0xC0000101),
    not_a_directory = int32_t(0xC0000103),
    cancelled = int32_t(0xC0000120),
    cannot_delete = int32_t(0xC0000121),
    key_deleted = int32_t(0xC000017C),
    internal_error = int32_t(0xC00000E5),
};

inline constexpr bool success(status s) noexcept { return int32_t(s) >= 0; }
inline constexpr int32_t value(status s) noexcept { return int32_t(s); }
inline constexpr uint32_t code(status s) noexcept { return uint32_t(s); }

// Maps a host errno to the status the platform would give for it.
status status_from_errno(int err) noexcept;

}  // namespace nt
