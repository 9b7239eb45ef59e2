// driver_service_report.h: a service's registry entry, its driver file and
// its state in one or two trace lines, and the state texts.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// "stopped", "start pending", ... or "Unknown status (N)".
std::string service_state_name(uint32_t state);
// "<name> service: status <state>, win32 exit code <n>", or
// "<name>: service: status query failed"; no line break.
std::string trace_service_status(std::u16string_view name);
// The registry key's values, the driver file's size and MD5, and the status
// line, each line ending with a line break.
std::string driver_service_report(std::u16string_view name);

}  // namespace cl
#endif
