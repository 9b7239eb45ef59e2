// spin_lock.cpp: a queue lock (each waiter spins on its own entry). Host
// threads can be preempted while they hold a lock, so a waiter yields after a
// short spin instead of burning its time slice.
#include "platform/nt/spin_lock.h"

#include <sched.h>

namespace nt {
namespace {
inline void pause_or_yield(uint32_t& spins) noexcept
{
    if (++spins < 64)
        __builtin_ia32_pause();
    else
        sched_yield();
}
}  // namespace

void acquire_in_stack_queued_spin_lock_at_dpc_level(spin_lock* l, lock_queue_handle* h) noexcept
{
    h->lock = l;
    h->entry.next.store(nullptr, std::memory_order_relaxed);
    h->entry.waiting.store(true, std::memory_order_relaxed);
    lock_queue_entry* prev = l->tail.exchange(&h->entry, std::memory_order_acq_rel);
    if (prev) {
        prev->next.store(&h->entry, std::memory_order_release);
        uint32_t spins = 0;
        while (h->entry.waiting.load(std::memory_order_acquire))
            pause_or_yield(spins);
    }
}

void release_in_stack_queued_spin_lock_from_dpc_level(lock_queue_handle* h) noexcept
{
    lock_queue_entry* next = h->entry.next.load(std::memory_order_acquire);
    if (!next) {
        lock_queue_entry* expected = &h->entry;
        if (h->lock->tail.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
            return;
        uint32_t spins = 0;
        while (!(next = h->entry.next.load(std::memory_order_acquire)))
            pause_or_yield(spins);
    }
    next->waiting.store(false, std::memory_order_release);
}

void acquire_in_stack_queued_spin_lock(spin_lock* l, lock_queue_handle* h) noexcept
{
    kirql old = raise_to_dispatch();
    acquire_in_stack_queued_spin_lock_at_dpc_level(l, h);
    h->old_irql = old;
}

void release_in_stack_queued_spin_lock(lock_queue_handle* h) noexcept
{
    kirql old = h->old_irql;
    release_in_stack_queued_spin_lock_from_dpc_level(h);
    lower_irql(old);
}

}  // namespace nt
