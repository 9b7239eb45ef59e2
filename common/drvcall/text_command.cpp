// text_command.cpp: the driver text-command call over the overlapped device
// call; the error line shows at most 23 units of the command.
#include "common/drvcall/text_command.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "common/clock/hrtime.h"
#include "common/drvcall/device_call.h"
#include "common/format/tformat.h"

namespace cl {

namespace {

// The command as the error line shows it: whole up to 23 units, else its
// first 20 units and "...".
std::u16string shown_command(std::u16string_view command)
{
    if (command.size() <= 23)
        return std::u16string(command);
    return std::u16string(command.substr(0, 20)) + u"...";
}

// Units to bytes in 64 bits, saturated to the largest allocation size.
size_t reply_bytes(uint32_t max_length)
{
    const uint64_t bytes = uint64_t(max_length) * sizeof(char16_t);
    return bytes > std::numeric_limits<size_t>::max() ? std::numeric_limits<size_t>::max() : size_t(bytes);
}

}  // namespace

uint32_t string_ioctl_command(win::handle device, uint32_t control_code, std::u16string_view command,
                              std::u16string& reply, uint32_t max_length, bool timing)
{
    const size_t buffer_bytes = reply_bytes(max_length);
    std::unique_ptr<char16_t[]> buffer(new (std::nothrow) char16_t[std::max<size_t>(buffer_bytes / 2, 1)]);
    if (!buffer)
        return reply_buffer_failed;
    buffer[0] = 0;
    const uint64_t start = timing ? hrtime_now() : 0;

    // Both byte sizes of the request are 32-bit: larger ones are cut to the
    // last whole unit that fits.
    const uint32_t input_bytes = uint32_t(std::min<uint64_t>(uint64_t(command.size()) * 2, 0xFFFFFFFEu));
    const uint32_t output_bytes = uint32_t(std::min<uint64_t>(buffer_bytes, 0xFFFFFFFEu));
    uint32_t bytes = 0;
    const uint32_t error =
        device_call(device, control_code, command.data(), input_bytes, buffer.get(), output_bytes, bytes);
    if (error != 0) {
        trace_format(&error_tracer, "string_ioctl_command(%?) returned error %?, ret=%?, maxsz=%?\n",
                     shown_command(command), error, bytes, max_length);
        tracer_flush(&error_tracer);
        return error;
    }
    const uint32_t n = std::min(bytes / 2, max_length);
    if (timing)
        trace_call_time(start);
    reply.assign(buffer.get(), std::find(buffer.get(), buffer.get() + n, u'\0'));
    return 0;
}

}  // namespace cl
#endif
