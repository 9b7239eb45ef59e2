// driver_clock_restart.h: the driver clock set back to the state a fresh
// load of the image gives it, for tests that drive it from their own fake
// clock in a process that other tests share.
#pragma once

#include "driver/control/driver_clock.h"

// Every field back to zero, so that the next update re-bases the clock on
// its reading as the first update of a new process does. Without it, a
// clock that an earlier test left up to a second ahead of this test's fake
// clock ignores the step back and stands still until the fake clock has
// caught up, and the test's intervals come out short by that much.
inline void driver_clock_restart(driver_clock& clock = global_driver_clock)
{
    cl::mutex_auto guard(&clock.lock);
    clock.offset.store(0);
    clock.last_reading.store(0);
    clock.milliseconds.store(0);
    clock.microseconds.store(0);
    clock.seconds.store(0);
    clock.mega_ticks.store(0);
}
