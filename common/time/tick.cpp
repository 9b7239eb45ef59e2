// tick.cpp: the tick of the driver is the kernel's tick count times the clock
// tick length; the programs' is GetTickCount, which counts the same ticks.
#include "common/time/tick.h"

#if KORVALUNE_KERNEL
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"
#else
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"
#endif

namespace cl {

#if KORVALUNE_KERNEL
namespace {
// The kernel's clock tick length in 100-ns units, read once at load.
const uint32_t time_increment = nt::time_increment();
}  // namespace

uint64_t tick_ms() noexcept { return nt::tick_count() * time_increment / uint64_t(nt::units_per_ms); }

void sleep_ms(uint32_t ms) noexcept
{
    // 0 asks for the shortest relative delay: one 100-ns unit.
    nt::delay_execution(ms == 0 ? -1 : nt::relative_ms(ms));
}
#else
uint64_t tick_ms() noexcept { return win::get_tick_count64(); }

void sleep_ms(uint32_t ms) noexcept { win::sleep(ms); }
#endif

uint32_t tick_count() noexcept { return uint32_t(tick_ms()); }

void delay_ms(int32_t ms) noexcept { sleep_ms(ms < 0 ? 0 : uint32_t(ms)); }

}  // namespace cl
