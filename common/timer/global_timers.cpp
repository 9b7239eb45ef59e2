// global_timers.cpp: the stopped mark and the programs' two global timers.
#include "common/timer/global_timers.h"

#include <atomic>

namespace cl {
namespace {
// Constant-initialised, so the mark is set before any static timer is built.
std::atomic<bool> stopped_mark{!kernel_build};
}  // namespace

bool library_stopped() noexcept { return stopped_mark.load(); }
void set_library_stopped(bool stopped) noexcept { stopped_mark.store(stopped); }

#if !KORVALUNE_KERNEL
passive_timer fast_timer("fast");
passive_timer slow_timer("slow");

void timer_threads_start(thread_hook slow_before_run, thread_hook slow_after_run)
{
    set_library_stopped(false);
    slow_timer.before_run = slow_before_run;
    slow_timer.after_run = slow_after_run;
    slow_timer.start_thread();
    fast_timer.start_thread();
}

void timer_threads_stop()
{
    slow_timer.stop_thread(5000);
    fast_timer.stop_thread(5000);
    set_library_stopped(true);
}
#endif

}  // namespace cl
