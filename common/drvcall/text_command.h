// text_command.h: the driver text-command call: one UTF-16 command line to
// the control device, the driver's UTF-16 reply back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/sync/handle_table.h"

namespace cl {

// The driver's text-command control code and the reply limit of the programs
// (UTF-16 units).
inline constexpr uint32_t text_command_ioctl = 0x80002018;
inline constexpr uint32_t text_reply_limit = 0x100000;
// Result when the reply buffer cannot be allocated (nothing is sent).
inline constexpr uint32_t reply_buffer_failed = 0xFFFFFFFF;

// Sends the command without a terminating NUL and waits for the driver
// without limit. Returns 0 and sets reply to at most max_length units, cut
// before the first NUL; otherwise the system's error code, with one line on
// the error list, and reply keeps its content. With timing, a successful
// call writes the "time:" line to the trace list.
uint32_t string_ioctl_command(win::handle device, uint32_t control_code, std::u16string_view command,
                              std::u16string& reply, uint32_t max_length, bool timing);

}  // namespace cl
#endif
