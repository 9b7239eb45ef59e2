// memory_status.cpp: GlobalMemoryStatusEx over the host's memory counts.
#include "platform/win32/sysinfo/memory_status.h"

#include <unistd.h>

namespace win {

// Computes physical memory from the host's page size and page counts, then derives the load from
// both.
bool global_memory_status_ex(memory_status_ex* status)
{
    if (!status)
        return false;
    const long page = ::sysconf(_SC_PAGESIZE);
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long available = ::sysconf(_SC_AVPHYS_PAGES);
    // sysconf gives -1 on failure; zero available pages is still a valid answer.
    if (page <= 0 || pages <= 0 || available < 0)
        return false;
    status->total_phys = uint64_t(page) * uint64_t(pages);
    status->avail_phys = uint64_t(page) * uint64_t(available);
    // With 16000 bytes in total and 4000 available, 100 - 25 gives 75.
    status->memory_load =
        uint32_t(status->total_phys ? 100 - status->avail_phys * 100 / status->total_phys : 0);
    return true;
}

}  // namespace win
