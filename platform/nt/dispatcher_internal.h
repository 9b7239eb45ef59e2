// dispatcher_internal.h: what the clock tells the dispatcher (not for callers
// outside the stand-in).
#pragma once

namespace nt::detail {

// Wakes every waiter so that it looks at the clock again.
void wake_all_waiters() noexcept;

}  // namespace nt::detail
