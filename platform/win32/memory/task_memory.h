// task_memory.h: COM task memory (CoTaskMemAlloc, CoTaskMemFree), the heap
// that system calls and their callers share for handed-over buffers.
#pragma once

#include <cstddef>

namespace win {

// Null when the memory cannot be had.
void* co_task_mem_alloc(size_t size) noexcept;
// Null is allowed and ignored.
void co_task_mem_free(void* p) noexcept;

}  // namespace win
