// global_timers.h: the library's stopped mark and, in the programs, the two
// process-wide timers "fast" and "slow" with the library start and stop of
// their threads. (The driver builds its own "flush", "fast" and "slow"
// timers in its static-object order; their threads start with them.)
#pragma once

#include "common/sync/build.h"
#include "common/timer/passive_timer.h"

namespace cl {

// While the mark is set a new passive timer of the programs starts no
// thread. The programs' library marks itself stopped at load; the driver
// never does.
bool library_stopped() noexcept;
void set_library_stopped(bool stopped) noexcept;

#if !KORVALUNE_KERNEL
// Short, frequent work (animations, rate-limited calls, sampling, socket
// events) and everything that may take longer (trace flushes, ini
// write-backs, retries, loading). Built at load without threads: they are
// open, and jobs armed meanwhile wait for the library start.
extern passive_timer fast_timer;
extern passive_timer slow_timer;

// The timers' part of the library start: clears the stopped mark, gives the
// "slow" thread its hooks and starts both threads. Jobs armed before an
// earlier stop run again.
void timer_threads_start(thread_hook slow_before_run, thread_hook slow_after_run);
// The timers' part of the library stop: stops both threads (5 s) and sets
// the stopped mark. The timers are closed until the next start.
void timer_threads_stop();
#endif

}  // namespace cl
