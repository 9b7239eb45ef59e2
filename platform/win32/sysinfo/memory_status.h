// memory_status.h: GlobalMemoryStatusEx: the machine's physical memory.
#pragma once

#include <cstdint>

namespace win {

struct memory_status_ex {
    uint32_t length = sizeof(memory_status_ex);
    uint32_t memory_load = 0;   // percent in use
    uint64_t total_phys = 0;    // bytes
    uint64_t avail_phys = 0;    // bytes
};

// The host's total and available memory; false when the host does not tell.
bool global_memory_status_ex(memory_status_ex* status);

}  // namespace win
