// heap_bytes.h: the bytes the process's heap has handed out and not taken
// back, for tests and benchmarks that measure what records take: in a build
// with the address sanitizer its allocator's count (the blocks' own bytes),
// otherwise the C library's (with its block headers).
#pragma once

#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_BYTES_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_BYTES_SANITIZED 1
#endif
#ifdef HEAP_BYTES_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

inline size_t heap_bytes_in_use()
{
#ifdef HEAP_BYTES_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}
