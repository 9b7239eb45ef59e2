// irql.h: the interrupt request level of the current thread. Spin locks raise
// it to DISPATCH_LEVEL; code that may only run at PASSIVE_LEVEL tests it.
#pragma once

#include <cstdint>

namespace nt {

using kirql = uint8_t;
inline constexpr kirql passive_level = 0;
inline constexpr kirql apc_level = 1;
inline constexpr kirql dispatch_level = 2;

kirql current_irql() noexcept;
// Raises to new_irql (which must not be below the current level) and returns
// the previous level; a lower request is a fault and stops the system.
kirql raise_irql(kirql new_irql) noexcept;
// Returns to a level saved by raise_irql; a higher request stops the system.
void lower_irql(kirql old_irql) noexcept;
inline kirql raise_to_dispatch() noexcept { return raise_irql(dispatch_level); }

// True while the current thread runs a deferred procedure call.
bool is_dpc_active() noexcept;
// Marks the current thread as running a DPC (the NDIS stand-in uses this).
void set_dpc_active(bool active) noexcept;

uint32_t current_processor_number() noexcept;
uint32_t active_processor_count() noexcept;

}  // namespace nt
