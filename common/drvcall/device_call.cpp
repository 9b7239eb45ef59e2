// device_call.cpp: the overlapped device call shared by the text and the
// binary driver calls, and their timing line.
#include "common/drvcall/device_call.h"

#if !KORVALUNE_KERNEL
#include "common/clock/hrtime.h"
#include "common/format/tformat.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace cl {

uint32_t device_call(win::handle device, uint32_t control_code, const void* input, uint32_t input_length,
                     void* output, uint32_t output_length, uint32_t& bytes)
{
    bytes = 0;
    win::overlapped ov{};
    // Without an event nothing is sent, so nothing can stay pending.
    ov.event = win::create_event(nullptr, true, false, nullptr);
    if (!ov.event)
        return win::get_last_error();

    bool done = false;
    if (win::device_io_control(device, control_code, input, input_length, output, output_length, nullptr, &ov)) {
        done = win::get_overlapped_result(device, &ov, &bytes, false);
    } else if (win::get_last_error() == win::error_io_pending) {
        if (win::wait_for_single_object(ov.event, win::infinite) == win::wait_object_0) {
            done = win::get_overlapped_result(device, &ov, &bytes, false);
        } else {
            // The wait failed while the driver still holds the request: it
            // completes into ov and the output buffer, so wait for it through
            // the request itself before they go, and report the wait's error.
            const uint32_t wait_error = win::get_last_error();
            uint32_t ignored = 0;
            win::get_overlapped_result(device, &ov, &ignored, true);
            win::set_last_error(wait_error);
        }
    }
    const uint32_t result = done ? 0 : win::get_last_error();
    win::close_handle(ov.event);
    return result;
}

uint64_t elapsed_ns(uint64_t elapsed, uint64_t frequency)
{
    if (frequency == 0)
        return 0;
    constexpr uint64_t ns_per_s = 1'000'000'000;
    return elapsed / frequency * ns_per_s + elapsed % frequency * ns_per_s / frequency;
}

void trace_call_time(uint64_t start)
{
    const uint64_t end = hrtime_now();
    trace_format(&msg_tracer, "time: %#,.9? sec\n", elapsed_ns(end - start, hrtime_clock.frequency));
}

}  // namespace cl
#endif
