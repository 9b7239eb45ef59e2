// mutex_auto.h: the scoped lock guard of the common library. In the driver it
// holds an in-stack queued spin lock (the IRQL rises to DISPATCH_LEVEL while
// it is held); in the programs it holds a critical section.
#pragma once

#include "common/sync/build.h"

#if KORVALUNE_KERNEL
#include "platform/nt/spin_lock.h"
#else
#include "platform/win32/sync/critical_section.h"
#endif

namespace cl {

// The lock that objects embed: a spin-lock word in the driver, a critical
// section in the programs. Both need no destruction of their own.
#if KORVALUNE_KERNEL
using lock_type = nt::spin_lock;
#else
using lock_type = win::critical_section;
#endif

// A guard lives on the stack of one thread for one scope and is never shared.
// An operation that must drop the caller's lock while it waits takes the
// guard by pointer, unlocks it and locks it again before it returns.
class mutex_auto {
public:
    explicit mutex_auto(lock_type* lock, bool lock_now = true) noexcept : lock_ptr(lock)
    {
        if (lock_now)
            this->lock();
    }
    ~mutex_auto() { unlock(); }
    mutex_auto(const mutex_auto&) = delete;
    mutex_auto& operator=(const mutex_auto&) = delete;

    void lock() noexcept;
    void unlock() noexcept;
    bool is_locked() const noexcept { return locked; }

private:
#if KORVALUNE_KERNEL
    nt::lock_queue_handle queue;   // queue entry and the IRQL to restore
#endif
    bool locked = false;
    lock_type* lock_ptr;
};

}  // namespace cl
