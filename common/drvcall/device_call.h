// device_call.h: one device I/O control request sent overlapped on its own
// event and waited for without limit, and the timing line of the driver calls.
#pragma once

#include <cstdint>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/sync/handle_table.h"

namespace cl {

// Sends the request and returns once the driver has completed it: 0 on
// success, else the system's error code of the failing step. bytes gets the
// count that the overlapped result reported (0 until it is reached). The
// output buffer and the request's record are the caller's and the call's; it
// never returns while the driver may still write into them.
uint32_t device_call(win::handle device, uint32_t control_code, const void* input, uint32_t input_length,
                     void* output, uint32_t output_length, uint32_t& bytes);

// Writes "time: %#,.9? sec\n" to the trace list with the time since start
// (a count of the high-resolution clock).
void trace_call_time(uint64_t start);
// The nanoseconds of a clock difference at a frequency, whole seconds first
// so that the product cannot overflow.
uint64_t elapsed_ns(uint64_t elapsed, uint64_t frequency);

}  // namespace cl
#endif
