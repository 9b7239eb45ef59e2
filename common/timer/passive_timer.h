// passive_timer.h: a timer that owns one thread; the thread sleeps until the
// next job is due or a job's event is set and runs the due callbacks one at a
// time with the timer's lock released (in the driver at PASSIVE_LEVEL).
#pragma once

#include <vector>

#include "common/timer/base_timer.h"
#include "common/timer/thread_obj.h"

namespace cl {

class passive_timer : public base_timer, public thread_obj {
public:
    // Starts the thread (in the programs not while the library is marked
    // stopped: the thread starts with the library) and opens the timer.
    explicit passive_timer(const char* name);
    // The driver lets the due jobs run once more and stops the thread (a
    // trace line after 10 s, then it waits on); the programs stop a running
    // thread, their own build (thread_obj_use_program_build) after letting
    // the due jobs run. Then every job is deleted.
    ~passive_timer() override;

    // Starts the thread (thread_obj::start_thread) and opens the timer at
    // once, as construction does, so that jobs armed right after a restart
    // are kept rather than dropped before the thread reaches its loop.
    void start_thread();

    void wake() override;
    void wait_idle(mutex_auto& guard) override;
    void cycle_begin() override;
    void cycle_end() override;
    void jobs_collected(size_t due) override;
    void run() override;
    void request_stop() override;

    // Lets the jobs that are due now run before the caller goes on: returns
    // once a whole cycle that began after the call has ended; at once when
    // no thread runs. The time is accepted and not applied. Not on the
    // timer's own thread.
    void shutdown(uint32_t ms);
    // The programs' name for it.
    void stop_wait(uint32_t ms) { shutdown(ms); }
    void set_priority(int32_t priority) { set_thread_priority(priority); }
    // The handle whose signal ended the thread's last wait; null after a
    // time-out.
    void* last_signalled();

private:
    // An event on one of the waiter lists for as long as it lives.
    class waiter;
    using waiter_list = std::vector<event*>;
    static void signal_waiters(waiter_list& list);

    event wake_event;
    waiter_list idle_waiters, cycle_begin_waiters, cycle_end_waiters;
    bool loop_running = false;   // the thread is in its loop; under the lock
    void* last_signalled_handle = nullptr;
};

}  // namespace cl
