// task_memory.cpp: task memory over the C heap.
#include "platform/win32/memory/task_memory.h"

#include <cstdlib>

namespace win {

void* co_task_mem_alloc(size_t size) noexcept
{
    return std::malloc(size ? size : 1);
}

void co_task_mem_free(void* p) noexcept
{
    std::free(p);
}

}  // namespace win
