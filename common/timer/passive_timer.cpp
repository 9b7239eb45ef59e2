// passive_timer.cpp: the timer thread's loop, the waits of cancels and
// shutdowns on the thread's progress, and the timer's life.
#include "common/timer/passive_timer.h"

#include <algorithm>

#include "common/timer/global_timers.h"
#include "common/timer/wait.h"

namespace cl {

class passive_timer::waiter {
public:
    explicit waiter(waiter_list& list) : list(list) { list.push_back(&ev); }
    ~waiter() { list.erase(std::remove(list.begin(), list.end(), &ev), list.end()); }
    waiter(const waiter&) = delete;
    waiter& operator=(const waiter&) = delete;
    // Waits without limit: the thread sets it at the pass it waits for, or
    // when it ends.
    void wait() { ev.wait(); }
    // The same, and ends too when the thread has ended without setting it
    // (it was stopped before its loop began).
    void wait_or_end(void* thread)
    {
        if (thread)
            wait_for_handles({ev.handle(), thread}, timer_wait_infinite, false);
        else
            ev.wait();
    }

private:
    waiter_list& list;
    event ev;
};

passive_timer::passive_timer(const char* name) : base_timer(true, name)
{
    if (!library_stopped())
        thread_obj::start_thread();
    mutex_auto g(&lock);
    open = true;
}

passive_timer::~passive_timer()
{
#if KORVALUNE_KERNEL
    shutdown(5000);
    stop_thread(10000);
#else
    // The programs' build lets the jobs that are due run first.
    if (thread_obj_program_build())
        stop_wait(5000);
    stop_thread(5000);
#endif
}

void passive_timer::start_thread()
{
    thread_obj::start_thread();
    mutex_auto g(&lock);
    open = true;
}

void passive_timer::signal_waiters(waiter_list& list)
{
    for (event* e : list)
        e->set();
}

void passive_timer::wake() { wake_event.set(); }
void passive_timer::request_stop() { wake(); }
void passive_timer::cycle_begin() { signal_waiters(cycle_begin_waiters); }
void passive_timer::cycle_end() { signal_waiters(cycle_end_waiters); }
void passive_timer::jobs_collected(size_t) { signal_waiters(idle_waiters); }

void passive_timer::wait_idle(mutex_auto& guard)
{
    // Without a thread in its loop no wait list holds the job's event, and
    // nothing would ever set the waiter.
    if (!loop_running)
        return;
    waiter w(idle_waiters);
    wake();
    guard.unlock();
    w.wait();
    guard.lock();
}

void passive_timer::shutdown(uint32_t)
{
    if (!has_thread() || stop_requested())
        return;
    void* thread = thread_waitable();
    mutex_auto g(&lock);
    {
        // A pass that begins after this point reads the clock after it. A
        // thread that has just started runs a pass as it enters its loop.
        waiter begun(cycle_begin_waiters);
        wake();
        g.unlock();
        begun.wait_or_end(thread);
        g.lock();
    }
    // The cycle of that pass may have ended already; wait for the end of
    // one that is still to come, and wake the thread so that one comes.
    waiter ended(cycle_end_waiters);
    wake();
    g.unlock();
    ended.wait_or_end(thread);
    g.lock();
}

void* passive_timer::last_signalled()
{
    mutex_auto g(&lock);
    return last_signalled_handle;
}

void passive_timer::run()
{
    std::vector<void*> handles;
    uint32_t wait = timer_wait_infinite;
    {
        mutex_auto g(&lock);
        open = true;
        loop_running = true;
    }
    while (!stop_requested()) {
        handles.push_back(wake_event.handle());
        void* signalled = nullptr;
        if (wake_event.is_signalled()) {
            mutex_auto g(&lock);
            ++stats.wakeups_found_set;
        } else {
            int index = wait_for_handles(handles, wait, false);
            if (index >= 0)
                signalled = handles[size_t(index)];
        }
        {
            mutex_auto g(&lock);
            last_signalled_handle = signalled;
        }
        wake_event.reset();
        if (cycle_hook(true)) {
            wait = run_due_jobs(handles);
            cycle_hook(false);
        } else {
            wait = 1;
            handles.pop_back();   // the wake event goes back on at the next turn
        }
    }
    mutex_auto g(&lock);
    signal_waiters(idle_waiters);
    signal_waiters(cycle_begin_waiters);
    signal_waiters(cycle_end_waiters);
    loop_running = false;
    open = false;
}

}  // namespace cl
