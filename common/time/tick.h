// tick.h: the millisecond tick that intervals and timers measure with, and the
// short sleeps of both builds. All of it reads the stand-in's one time source.
#pragma once

#include <cstdint>

#include "common/sync/build.h"

namespace cl {

// Milliseconds since the system started, advancing by whole clock ticks.
uint64_t tick_ms() noexcept;
// The low 32 bits of tick_ms; they wrap after about 49.7 days, so users
// subtract two ticks and never compare them.
uint32_t tick_count() noexcept;
inline uint32_t get_tick_count() noexcept { return tick_count(); }

// Puts the calling thread to sleep. In the driver a relative kernel delay
// (0 gives the shortest one) and only below DISPATCH_LEVEL; in the programs
// Sleep (0 gives up the time slice).
void sleep_ms(uint32_t ms) noexcept;
// The same for a signed count; a negative count sleeps as 0.
void delay_ms(int32_t ms) noexcept;

}  // namespace cl
