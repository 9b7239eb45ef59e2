// system_buffer.cpp: the blocks of the system buffer's bytes: small ones
// from the heap, large ones mapped from the system with a guard page.
#include "platform/nt/system_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace nt {

namespace {

size_t page_size()
{
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    return page;
}

// The mapped bytes of a block of n: whole pages, and the guard page.
size_t mapped_length(size_t n)
{
    const size_t page = page_size();
    return (n + page - 1) / page * page + page;
}

}  // namespace

uint8_t* system_buffer_bytes::allocate(size_t n, bool& mapped)
{
    mapped = n >= large_block;
    if (!mapped)
        return new uint8_t[n];
    const size_t length = mapped_length(n);
    // No swap is set aside for pages never written.
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    ::mprotect(static_cast<uint8_t*>(p) + length - page_size(), page_size(), PROT_NONE);
    return static_cast<uint8_t*>(p);
}

void system_buffer_bytes::release(uint8_t* p, size_t capacity, bool mapped) noexcept
{
    if (!p)
        return;
    if (mapped)
        ::munmap(p, mapped_length(capacity));
    else
        delete[] p;
}

}  // namespace nt
