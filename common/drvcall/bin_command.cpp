// bin_command.cpp: the binary-command call over the overlapped device call.
#include "common/drvcall/bin_command.h"

#if !KORVALUNE_KERNEL
#include <algorithm>

#include "common/clock/hrtime.h"
#include "common/drvcall/device_call.h"
#include "common/format/tformat.h"
#include "platform/win32/file/error_map.h"

namespace cl {

namespace {
// Sends a binary request through device_call and repeats it with a larger reply buffer for as long
// as the answer is that the buffer is too small. The caller's vector is that buffer and keeps the
// size it grew to, while received describes the last attempt alone.
constexpr size_t largest_grown_buffer = 0xFFFFFFF;
constexpr size_t smallest_grown_buffer = 4096;
}  // namespace

uint32_t ioctl_bin_command(win::handle device, uint32_t control_code, const void* request,
                           uint32_t request_length, std::vector<uint8_t>& buffer, uint32_t& received,
                           bool timing, bool trace_errors)
{
    const uint64_t start = timing ? hrtime_now() : 0;
    uint32_t error;
    for (;;) {
        received = 0;
        error = device_call(device, control_code, request, request_length, buffer.data(),
                            uint32_t(std::min<size_t>(buffer.size(), 0xFFFFFFFF)), received);
        if (error != win::error_insufficient_buffer || buffer.size() > largest_grown_buffer)
            break;
        // Doubling an empty vector would leave it empty, hence the floor of 4096. If the driver
        // keeps refusing, growth from there ends with an attempt at 0x10000000 bytes, the first
        // size past the limit.
        buffer.resize(std::max(buffer.size() * 2, smallest_grown_buffer));
    }
    if (error != 0) {
        if (trace_errors)
            trace_format(&error_tracer, "ioctl_bin_command(%#x) returned error %?, ret=%?\n", control_code, error,
                         received);
        return error;
    }
    if (timing)
        trace_call_time(start);
    return 0;
}

}  // namespace cl
#endif
