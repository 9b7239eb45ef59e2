// bin_command.h: the driver's binary-command call: a request of words to the
// control device, a reply of bytes back, the buffer grown while the driver
// says it is too small.
#pragma once

#include <cstdint>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/sync/handle_table.h"

namespace cl {

inline constexpr uint32_t bin_command_ioctl = 0x8000202c;
// The request header every binary command starts with.
inline constexpr uint32_t bin_request_magic = 0x6A09E667;
inline constexpr uint32_t bin_request_version = 1;
inline constexpr uint32_t bin_all_ports = 0xFFFFFFFF;
inline constexpr uint32_t bin_request_hello = 3;
inline constexpr uint32_t bin_request_connections = 5;
// Bits of the connection table's selection word: the low byte asks for the
// changed connections only; bit 8 makes the reader an observer, whose reply
// takes no report from other readers (no changed mark is cleared, no final
// record is used up).
inline constexpr uint32_t bin_select_changed = 1;
inline constexpr uint32_t bin_select_observer = 0x100;

// Sends the request and waits for the driver without limit, offering the
// buffer's size. While the driver answers that the buffer is too small and
// it holds at most 0xFFFFFFF bytes, the buffer doubles (at least 4096 bytes)
// and the request goes again. Returns 0 or the system's error code; received
// gets the reply's length. With timing, a success writes the "time:" line;
// with trace_errors, a failure writes one line to the error list.
uint32_t ioctl_bin_command(win::handle device, uint32_t control_code, const void* request,
                           uint32_t request_length, std::vector<uint8_t>& buffer, uint32_t& received,
                           bool timing, bool trace_errors);

}  // namespace cl
#endif
