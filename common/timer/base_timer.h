// base_timer.h: a timer's job list and its scheduling cycle. A job is a
// callback that runs once, at a fixed rate, after a fixed delay, or whenever
// an event is set; callers refer to their job through a handle they own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/sync/event.h"
#include "common/sync/mutex_auto.h"

namespace cl {

class base_timer;

// The caller's handle: null while no job is armed, else the timer that holds
// the job. The job is found by the handle's address, so a handle must stay
// where it is while it holds a job.
using timer_handle = std::atomic<base_timer*>;

// add_timer flags. Without one_shot and fixed_delay a job runs at a fixed
// rate; one_shot wins when both are given.
inline constexpr uint32_t timer_one_shot = 0x1;
inline constexpr uint32_t timer_fixed_delay = 0x2;
inline constexpr uint32_t timer_event_job = 0x10;   // period is a cl::event_base*

inline constexpr uint32_t timer_wait_infinite = 0xFFFFFFFF;

enum class job_mode : uint32_t { fixed_rate = 0, one_shot = 1, fixed_delay = 2, finished = 3, removed = 4 };

// One armed job; owned by its timer and deleted only by the timer's thread
// while no callback of that timer runs.
struct timer_job {
    int32_t total_time = 0;          // ms summed over all calls
    int32_t calls = 0;
    timer_handle* handle = nullptr;  // identifies the job
    uint64_t period = 0;             // ms, or the event of an event job
    int32_t remaining = 0;           // ms until due; 0 or less is due
    std::function<void()> callback;
    uint64_t executor = 0;           // who runs the callback now; 0 when idle
    job_mode mode = job_mode::fixed_rate;
    bool event_job = false;

    event_base* job_event() const { return reinterpret_cast<event_base*>(uintptr_t(period)); }
};

// Count, sum, minimum and maximum of a figure (unsigned comparisons).
struct timer_record {
    uint64_t count = 0;
    uint64_t sum = 0;
    uint32_t minimum = 0xFFFFFFFF;
    uint32_t maximum = 0;
    void add(uint32_t v);
};

// What a timer counts; nothing in the system depends on it.
struct timer_statistics {
    timer_record next_wait, lateness, due_per_pass, jobs_per_pass, pass_time;
    uint64_t cycles = 0, idle_passes = 0, passes_without_due_time = 0, adds = 0, cancels = 0, event_firings = 0,
             wakeups_found_set = 0;
};

class base_timer {
public:
    // A timer with a thread of its own (threaded) opens when its thread runs;
    // one without opens at once.
    base_timer(bool threaded, const char* name);
    base_timer(const base_timer&) = delete;
    base_timer& operator=(const base_timer&) = delete;

    // Next wait in ms at the end of a cycle (not called when there is none).
    virtual void set_next_wait(uint32_t ms) {}
    virtual void cycle_begin() {}
    virtual void cycle_end() {}
    // After the due jobs of a pass were collected, before they run.
    virtual void jobs_collected(size_t due) {}
    virtual void wake() = 0;
    // Called with the lock held by a cancel that must wait until the thread
    // has rebuilt its wait list; returns with the lock held.
    virtual void wait_idle(mutex_auto& guard) = 0;

    // What add_timer does on this timer.
    void arm(timer_handle* handle, std::function<void()> callback, uint64_t period, uint32_t flags, bool replace);
    // Cancels the handle's job (see cancel_timer). On a closed timer the job
    // is removed at once, without waiting (no call of it can be under way),
    // so that a later restart never runs it.
    bool cancel(timer_handle* handle, bool wait, bool drop_now);
    // One cycle: runs every due job and returns the next wait in ms
    // (timer_wait_infinite for none). handles receives the objects of the
    // event jobs to wait for.
    uint32_t run_due_jobs(std::vector<void*>& handles);

    bool is_open();
    const std::string& name() const { return timer_name; }
    timer_statistics statistics();

    // The cycle hook: called with true before a cycle and false after it; a
    // false answer skips the cycle and retries after 1 ms. Default: true.
    bool (*cycle_hook)(bool before) = [](bool) { return true; };

protected:
    // Deletes every job; the timer is closed afterwards.
    ~base_timer();

    timer_job* find_job(timer_handle* handle, bool include_finished);
    timer_job* reuse_removed_job(timer_handle* handle);
    void mark_job_done(mutex_auto& guard, timer_job* job, bool wait, bool drop_now);

    lock_type lock{};
    bool open = false;
    bool threaded;
    event call_done;                 // set after every callback of a threaded timer
    uint64_t running_executor = 0;   // who runs a callback of this timer now
    timer_statistics stats;

private:
    uint32_t last_pass_tick;
    // Between passes the thread sleeps until sleeping_until (a tick count)
    // unless it is woken; with no job due, sleeping_until_known is false.
    // in_pass: a pass is under way (its due jobs collected).
    bool in_pass = false;
    bool sleeping_until_known = false;
    uint32_t sleeping_until = 0;
    std::list<std::unique_ptr<timer_job>> jobs;   // in the order first armed
    std::vector<timer_job*> due;
    uint32_t call_start_tick = 0, pass_start_tick = 0;
    uint32_t total_time = 0, calls = 0;
    std::string timer_name;
};

// Arms or re-arms the handle's job on a timer. Nothing happens when the timer
// is closed or the callback empty. A job of this handle that is armed and not
// finished stays as it is unless replace is set. The job falls due period ms
// from now (for an event job: whenever the event is set, which the timer
// resets before it runs the job).
void add_timer(base_timer* timer, timer_handle* handle, std::function<void()> callback, uint64_t period,
               uint32_t flags, bool replace = false);
inline void add_timer(base_timer* timer, timer_handle* handle, std::function<void()> callback, event_base& ev,
                      uint32_t flags, bool replace = false)
{
    add_timer(timer, handle, std::move(callback), uint64_t(reinterpret_cast<uintptr_t>(&ev)), flags | timer_event_job,
              replace);
}
// A one-shot job that calls a member function of an object after delay ms.
template <typename T>
void add_timer_member(base_timer* timer, timer_handle* handle, uint64_t delay, void (T::*member)(), T* object,
                      bool replace = false)
{
    add_timer(timer, handle, [member, object] { (object->*member)(); }, delay, timer_one_shot, replace);
}
// Cancels the job held in a handle and empties the handle: with wait, waits
// for a call of it running on another thread to end (never when called from
// the job's own callback or from another job of that timer); with drop_now
// the job is removed at once even while its call runs. False for an empty
// handle or when no job was found.
bool cancel_timer(timer_handle* handle, bool wait = true, bool drop_now = false);
// The clean-up of a handle: cancels a remaining job only while
// cancel_on_cleanup is set, which nothing in the library does; owners cancel
// their jobs themselves before they go away.
extern std::atomic<bool> cancel_on_cleanup;
void cancel_timer_if_set(timer_handle* handle);

}  // namespace cl
