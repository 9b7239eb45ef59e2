// clock_follow.h: brings the driver's clock into step with a test's fake
// clock, whatever earlier tests of the same process left it at.
#pragma once

#include <cstdint>

#include "driver/control/driver_clock.h"
#include "platform/nt/clock.h"

namespace clock_test {

// Every test's fake clock starts at the same time, and the driver's clock
// ignores a step back of up to a second: when an earlier test left it ahead
// of this test's start, the fake clock moves on until the driver's clock
// follows it step for step again.
inline void follow_the_fake_clock(nt::fake_clock& clock)
{
    clock_update(global_driver_clock);
    for (int i = 0; i < 30; ++i) {
        const uint64_t before = global_driver_clock.microseconds.load();
        clock.advance_ms(100);
        clock_update(global_driver_clock);
        if (global_driver_clock.microseconds.load() - before == 100'000)
            return;
    }
}

}  // namespace clock_test
