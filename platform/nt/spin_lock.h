// spin_lock.h: kernel spin locks. A lock is one pointer-sized word, zero when
// free; the in-stack queued form serves waiters in arrival order, each
// waiting on its own queue entry: a short spin, then it parks on a futex (a
// host thread holding the lock may be preempted). Taking a lock raises the
// IRQL to DISPATCH_LEVEL and releasing it restores the saved level.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nt/irql.h"

namespace nt {

// A waiter's entry. Each word a thread may park on is 32 bits (a futex):
// granted says whether the lock came to this entry, linked whether the
// successor has written next. The releaser reads next only once linked says
// so, and the successor touches this entry last by setting linked, so that
// an owner never leaves while a successor still writes into its entry.
struct lock_queue_entry {
    lock_queue_entry* next = nullptr;
    std::atomic<uint32_t> granted{0};   // park_free, park_busy or park_parked
    std::atomic<uint32_t> linked{0};    // the same three values
};

struct spin_lock {
    std::atomic<lock_queue_entry*> tail{nullptr};   // null: free
};

// The caller's stack-resident handle: queue entry and saved IRQL.
struct lock_queue_handle {
    lock_queue_entry entry;
    spin_lock* lock = nullptr;
    kirql old_irql = passive_level;
};

inline void initialize_spin_lock(spin_lock* l) noexcept { l->tail.store(nullptr, std::memory_order_relaxed); }

void acquire_in_stack_queued_spin_lock(spin_lock* l, lock_queue_handle* h) noexcept;
void release_in_stack_queued_spin_lock(lock_queue_handle* h) noexcept;
// The same, for callers already at DISPATCH_LEVEL: the IRQL is left alone.
void acquire_in_stack_queued_spin_lock_at_dpc_level(spin_lock* l, lock_queue_handle* h) noexcept;
void release_in_stack_queued_spin_lock_from_dpc_level(lock_queue_handle* h) noexcept;

inline bool spin_lock_is_held(const spin_lock* l) noexcept { return l->tail.load() != nullptr; }

}  // namespace nt
