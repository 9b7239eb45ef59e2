// ioctl_error.cpp: the texts for a failed driver command: the two errors the
// driver gives its own meaning, the code for any other.
#include "common/drvcall/ioctl_error.h"

#if !KORVALUNE_KERNEL
#include "common/format/tformat.h"
#include "platform/win32/file/error_map.h"

namespace cl {

bool ioctl_error_text(uint32_t code)
{
    switch (code) {
    case 0:
        return false;
    case win::error_gen_failure:   // the driver's answer for a port that does not exist
        trace_write(&error_tracer, "Port not found.\n");
        break;
    case win::error_not_supported:
        trace_write(&error_tracer, "Device does not support commands.\n");
        break;
    default:
        trace_format(&error_tracer, "I/O Control error %u\n", code);
        break;
    }
    return true;
}

}  // namespace cl
#endif
