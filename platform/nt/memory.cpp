// memory.cpp: probes through the host's cross-memory calls on the own
// process, which fail with EFAULT where a plain access would fault.
#include "platform/nt/memory.h"

#include <sys/uio.h>
#include <unistd.h>

namespace nt {

bool probe_read_byte(const void* address, uint8_t& out) noexcept
{
    iovec local{&out, 1};
    iovec remote{const_cast<void*>(address), 1};
    return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == 1;
}

bool probe_write_byte(void* address, uint8_t value) noexcept
{
    iovec local{&value, 1};
    iovec remote{address, 1};
    return ::process_vm_writev(::getpid(), &local, 1, &remote, 1, 0) == 1;
}

bool is_address_valid(const void* address) noexcept
{
    uint8_t b;
    return probe_read_byte(address, b);
}

}  // namespace nt
