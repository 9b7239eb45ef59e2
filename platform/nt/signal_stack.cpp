// signal_stack.cpp: one mapped alternate signal stack per thread, with a
// guard page below it, switched off and unmapped at thread exit.
#include "platform/nt/signal_stack.h"

#include <csignal>
#include <cstddef>

#include <sys/mman.h>
#include <unistd.h>

#include "platform/nt/dispatcher.h"
#include "platform/nt/thread_end.h"

namespace nt {
namespace {

// Large enough for the crash filter's file and dump work under the
// sanitizers, which make frames several times larger. Only touched pages
// cost memory.
constexpr size_t signal_stack_size = size_t(4) << 20;

size_t mapping_length()
{
    return signal_stack_size + size_t(sysconf(_SC_PAGESIZE));
}

// The thread's own stack, with its guard page; null while it has none.
thread_local void* own_stack = nullptr;

void end_signal_stack(void* mapping) noexcept
{
    own_stack = nullptr;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mapping, mapping_length());
}

thread_end_hook& signal_stack_end() noexcept
{
    static thread_end_hook hook(end_signal_stack);
    return hook;
}

}  // namespace

void ensure_signal_stack() noexcept
{
    // The thread's record, which a crash filter reads without allocating.
    current_thread();
    stack_t current{};
    if (own_stack || (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
                              current.ss_size >= signal_stack_size))
        return;   // this thread has one large enough already
    const auto page = size_t(sysconf(_SC_PAGESIZE));
    const size_t length = mapping_length();
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return;
    // The lowest page stays inaccessible: a handler that overruns its stack
    // faults instead of writing over whatever lies below.
    mprotect(mapping, page, PROT_NONE);
    stack_t alt{};
    alt.ss_sp = static_cast<char*>(mapping) + page;
    alt.ss_size = signal_stack_size;
    if (sigaltstack(&alt, nullptr) != 0) {
        munmap(mapping, length);
        return;
    }
    own_stack = mapping;
    signal_stack_end().arm(mapping);
}

}  // namespace nt
