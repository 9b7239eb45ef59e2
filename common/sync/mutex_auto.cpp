// mutex_auto.cpp: taking and releasing the guard's lock.
#include "common/sync/mutex_auto.h"

namespace cl {

// The locked flag makes repeated calls harmless, so a guard can be unlocked early and its
// destructor then does nothing.
void mutex_auto::lock() noexcept
{
    if (locked)
        return;
#if KORVALUNE_KERNEL
    nt::acquire_in_stack_queued_spin_lock(lock_ptr, &queue);
#else
    lock_ptr->enter();
#endif
    locked = true;
}

void mutex_auto::unlock() noexcept
{
    if (!locked)
        return;
    locked = false;
#if KORVALUNE_KERNEL
    // Release needs the queue entry that lock filled.
    nt::release_in_stack_queued_spin_lock(&queue);
#else
    lock_ptr->leave();
#endif
}

}  // namespace cl
