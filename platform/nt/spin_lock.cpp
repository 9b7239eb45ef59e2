// spin_lock.cpp: a queue lock (each waiter waits on its own entry). Host
// threads can be preempted while they hold a lock, so a waiter parks on a
// futex after a short spin instead of burning its time slice.
#include "platform/nt/spin_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nt {
namespace {

// The states of an entry's parking word.
constexpr uint32_t park_busy = 0;     // not yet: the waiter spins
constexpr uint32_t park_free = 1;     // done: the waiter goes on
constexpr uint32_t park_parked = 2;   // not yet: the waiter sleeps on the word

// Spins before a waiter parks: about the length of a short critical section.
constexpr uint32_t spins_before_park = 200;

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) noexcept
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// The word may belong to an entry whose thread went on already (it saw the
// word change before the wake came): a wake on it then finds nobody, or a
// later waiter of that address, which checks its own word again.
void futex_wake(std::atomic<uint32_t>* word) noexcept
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Waits until the word is free: a short spin, then parked.
void await_free(std::atomic<uint32_t>& word) noexcept
{
    for (uint32_t spins = 0; spins < spins_before_park; ++spins) {
        if (word.load(std::memory_order_acquire) == park_free)
            return;
        __builtin_ia32_pause();
    }
    uint32_t expected = park_busy;
    if (!word.compare_exchange_strong(expected, park_parked, std::memory_order_acquire))
        return;   // freed meanwhile (expected is park_free)
    while (word.load(std::memory_order_acquire) != park_free)
        futex_wait(&word, park_parked);
}

// Frees the word; the parked waiter, if any, is woken.
void set_free(std::atomic<uint32_t>& word) noexcept
{
    if (word.exchange(park_free, std::memory_order_acq_rel) == park_parked)
        futex_wake(&word);
}

}  // namespace

void acquire_in_stack_queued_spin_lock_at_dpc_level(spin_lock* l, lock_queue_handle* h) noexcept
{
    h->lock = l;
    h->entry.next = nullptr;
    h->entry.granted.store(park_busy, std::memory_order_relaxed);
    h->entry.linked.store(park_busy, std::memory_order_relaxed);
    lock_queue_entry* prev = l->tail.exchange(&h->entry, std::memory_order_acq_rel);
    if (prev) {
        prev->next = &h->entry;
        // The last touch of the predecessor's entry: it may leave once it
        // has seen this.
        set_free(prev->linked);
        await_free(h->entry.granted);
    }
}

void release_in_stack_queued_spin_lock_from_dpc_level(lock_queue_handle* h) noexcept
{
    if (h->entry.linked.load(std::memory_order_acquire) != park_free) {
        lock_queue_entry* expected = &h->entry;
        if (h->lock->tail.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
            return;
        // A successor has queued behind this entry and is about to link it.
        await_free(h->entry.linked);
    }
    set_free(h->entry.next->granted);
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
