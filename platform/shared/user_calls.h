// user_calls.h: the user side of the kernel-user shares. A program makes its
// named kernel-user call through ku_device_io_control, in place of
// DeviceIoControl and with the same arguments: it maps the memory views that
// come with the reply (one view per block in this process) and writes their
// addresses into the reply, binds the events that come with it to the event
// handles the call named, and sends along the bytes of this process's
// memory that a callback call points at.
#pragma once

#include <cstdint>

#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/handle_table.h"

namespace shared {

// The named call's block as the user side reads it (little-endian): the
// operation at 0, the name (NUL-terminated within 68 bytes) at 4, the value
// at 72, the second value at 80.
inline constexpr uint32_t call_block_size = 88;
inline constexpr uint32_t call_name_offset = 4;
inline constexpr uint32_t call_name_size = 68;
inline constexpr uint32_t call_value_offset = 72;
inline constexpr uint32_t call_aux_offset = 80;
// Operations that the user side takes part in.
inline constexpr uint32_t call_map = 0, call_release_map = 1, call_open_queue = 2, call_release_queue = 3,
                          call_reference_event = 4, call_release_event = 5, call_data = 7;
// The most bytes of this process's memory that a data call sends along.
inline constexpr uint32_t max_call_bytes = 8u << 20;

// DeviceIoControl for a named kernel-user call. The request completes before
// the function returns; with an OVERLAPPED it is reported complete there too
// (its event set), so that GetOverlappedResult finds it done.
bool ku_device_io_control(win::handle device, uint32_t control_code, const void* input, uint32_t input_length,
                          void* output, uint32_t output_length, uint32_t* bytes_returned,
                          win::overlapped* ov = nullptr);

// SetEvent and ResetEvent for an event that a named call bound to a driver
// event: the driver sees the change. Other events are set and reset as
// win::set_event and win::reset_event do.
bool set_shared_event(win::handle event);
bool reset_shared_event(win::handle event);

// Views of driver memory that this process maps now, and events it has bound
// (tests look for leaks with them).
uint32_t mapped_view_count();
uint32_t bound_event_count();

}  // namespace shared
