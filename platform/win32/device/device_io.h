// device_io.h: device handles of the Win32 stand-in: opening "\\.\name",
// DeviceIoControl with or without an OVERLAPPED, and the overlapped result.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win32/sync/handle_table.h"

namespace win {

inline constexpr uint32_t error_io_incomplete = 996;
inline constexpr uint32_t error_io_pending = 997;

// What an overlapped request reports through: internal holds the status
// while the request runs (status pending) and after, internal_high the bytes
// transferred; the event, when set, is signalled at completion.
struct overlapped {
    uintptr_t internal = 0;
    uintptr_t internal_high = 0;
    uint32_t offset = 0;
    uint32_t offset_high = 0;
    handle event = nullptr;
};

// True for names of the form "\\.\x" (devices, not files).
bool is_device_path(std::u16string_view path) noexcept;
// Opens a device by its user-mode name; invalid_handle_value with
// error_file_not_found when no such device is served in the machine root,
// error_timeout when its host did not take the open on in time, and
// error_not_enough_memory when the host refused it for a share of handles
// used up (last_device_open_refusal says which).
handle open_device(std::u16string_view path, bool overlapped_io);

// Which share of handles the host found used up when it refused the calling
// thread's last open_device, with the number of handles of that share
// (share none: the last open was not refused so).
struct device_open_refusal {
    enum class share : uint8_t { none, process, user, kept_for_root_and_service } used_up = share::none;
    uint32_t handles = 0;
};
device_open_refusal last_device_open_refusal() noexcept;

// Without an OVERLAPPED the call waits for the reply. With one (on a handle
// opened for overlapped I/O) a request that the driver completes in its
// dispatch is complete when the call returns (true, or false with its error;
// the OVERLAPPED holds the result and its event is set), and one that the
// driver keeps pending gives false with error_io_pending; the output buffer
// must stay valid until it completes.
bool device_io_control(handle device, uint32_t control_code, const void* input, uint32_t input_length,
                       void* output, uint32_t output_length, uint32_t* bytes_returned, overlapped* ov);
// The result of an overlapped request: with wait, blocks until it completes;
// without, fails with error_io_incomplete while it runs.
bool get_overlapped_result(handle device, overlapped* ov, uint32_t* bytes, bool wait);
// True once the request of ov has completed.
inline bool has_overlapped_io_completed(const overlapped* ov) noexcept { return ov->internal != 0x103; }

// False when the handle is no open device handle or the device has gone
// since it was opened (the host that served it ended).
bool device_connected(handle device);

// A synchronous call that also takes over the descriptors that come with
// the reply (the shared-object layer maps memory and events from them); the
// caller closes them.
struct received_descriptor {
    int fd;
    uint32_t tag;
};
bool device_io_control_fds(handle device, uint32_t control_code, const void* input, uint32_t input_length,
                           void* output, uint32_t output_length, uint32_t* bytes_returned,
                           std::vector<received_descriptor>& descriptors);

}  // namespace win
