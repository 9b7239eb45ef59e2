// spin_lock.h: kernel spin locks. A lock is one pointer-sized word, zero when
// free; the in-stack queued form serves waiters in arrival order, each
// spinning on its own queue entry. Taking a lock raises the IRQL to
// DISPATCH_LEVEL and releasing it restores the saved level.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nt/irql.h"

namespace nt {

struct lock_queue_entry {
    std::atomic<lock_queue_entry*> next{nullptr};
    std::atomic<bool> waiting{false};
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
