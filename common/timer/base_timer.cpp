// base_timer.cpp: arming, cancelling and the scheduling cycle. Millisecond
// arithmetic is 32-bit and relative: due times count down by the difference
// of two tick counts, which stays right across the tick counter's wrap, and
// every step wraps as 32-bit values do.
#include "common/timer/base_timer.h"

#include "common/time/tick.h"
#include "common/timer/thread_obj.h"

namespace cl {
namespace {
// remaining + delta as the 32-bit value it is.
int32_t add32(int32_t remaining, uint64_t delta) { return int32_t(uint32_t(remaining) + uint32_t(delta)); }
int32_t sub32(int32_t remaining, uint32_t delta) { return int32_t(uint32_t(remaining) - delta); }

// A fixed-rate job under one hour never owes more than three runs.
constexpr uint64_t catch_up_limit_period = 3'600'000;
}  // namespace

std::atomic<bool> cancel_on_cleanup{false};

void timer_record::add(uint32_t v)
{
    ++count;
    sum += v;
    if (v < minimum)
        minimum = v;
    if (v > maximum)
        maximum = v;
}

base_timer::base_timer(bool threaded, const char* name)
    : open(!threaded), threaded(threaded), last_pass_tick(tick_count()), timer_name(name ? name : "")
{
}

base_timer::~base_timer()
{
    mutex_auto g(&lock);
    jobs.clear();
    open = false;
}

bool base_timer::is_open()
{
    mutex_auto g(&lock);
    return open;
}

timer_statistics base_timer::statistics()
{
    mutex_auto g(&lock);
    return stats;
}

timer_job* base_timer::find_job(timer_handle* handle, bool include_finished)
{
    for (auto& j : jobs) {
        if (j->handle != handle || j->mode == job_mode::removed)
            continue;
        if (j->mode == job_mode::finished && !include_finished)
            continue;
        return j.get();
    }
    return nullptr;
}

void base_timer::arm(timer_handle* handle, std::function<void()> callback, uint64_t period, uint32_t flags,
                     bool replace)
{
    if (!callback || !handle)
        return;
    mutex_auto g(&lock);
    if (!open)
        return;
    timer_job* job = find_job(handle, true);
    if (job && job->mode != job_mode::finished && !replace)
        return;
    if (!job)
        job = reuse_removed_job(handle);
    if (!job) {
        jobs.push_back(std::make_unique<timer_job>());
        job = jobs.back().get();
        job->handle = handle;
        job->executor = 0;
    }
    job->period = period;
    job->mode = (flags & timer_one_shot) ? job_mode::one_shot
              : (flags & timer_fixed_delay) ? job_mode::fixed_delay
                                            : job_mode::fixed_rate;
    job->event_job = (flags & timer_event_job) != 0;
    // The next pass subtracts the time since the last pass began, so the job
    // falls due period ms after now.
    const uint32_t now = tick_count();
    job->remaining = add32(int32_t(uint32_t(period)), now - last_pass_tick);
    job->total_time = 0;
    job->calls = 0;
    job->callback = std::move(callback);
    handle->store(this);
    ++stats.adds;
    // The thread is woken only when it would sleep past the new job: a job
    // armed and cancelled before the thread's next pass costs it nothing.
    // An event job changes the thread's wait list, and a pass under way
    // computed its wait without this job: both wake it; so does a thread
    // whose wake-up time has passed already (the clock moved on since it
    // went to sleep, and its wait may have begun from the later time).
    if (!threaded || job->event_job || in_pass || !sleeping_until_known ||
        int32_t(uint32_t(now + uint32_t(period) - sleeping_until)) < 0 ||
        int32_t(uint32_t(now - sleeping_until)) >= 0)
        wake();
}

// A job cancelled since the thread's last pass waits there to be deleted;
// the same handle's next job takes its place instead of growing the list.
// Never during a pass: its list of due jobs may still hold that job.
timer_job* base_timer::reuse_removed_job(timer_handle* handle)
{
    if (in_pass)
        return nullptr;
    for (auto& j : jobs)
        if (j->handle == handle && j->mode == job_mode::removed && j->executor == 0)
            return j.get();
    return nullptr;
}

void add_timer(base_timer* timer, timer_handle* handle, std::function<void()> callback, uint64_t period,
               uint32_t flags, bool replace)
{
    if (timer)
        timer->arm(handle, std::move(callback), period, flags, replace);
}

bool base_timer::cancel(timer_handle* handle, bool wait, bool drop_now)
{
    mutex_auto g(&lock);
    ++stats.cancels;
    timer_job* job = find_job(handle, true);
    const bool found = job != nullptr;
    if (!open) {
        // No thread runs a job of a closed timer, but a restart of its thread
        // would, and the owner that cancels may be about to go away: the job
        // is removed now and deleted at the next pass or with the timer.
        if (job)
            job->mode = job_mode::removed;
        handle->store(nullptr);
        return job != nullptr;
    }
    if (job)
        mark_job_done(g, job, wait, drop_now);
    // While this waited for a call under way, another thread may have armed
    // the handle again: that job is cancelled too, or it would stay due with
    // an empty handle that no later cancel reaches.
    while (wait && job) {
        job = find_job(handle, false);
        if (job)
            mark_job_done(g, job, wait, drop_now);
    }
    handle->store(nullptr);
    return found;
}

bool cancel_timer(timer_handle* handle, bool wait, bool drop_now)
{
    if (!handle)
        return false;
    base_timer* timer = handle->load();
    return timer ? timer->cancel(handle, wait, drop_now) : false;
}

void cancel_timer_if_set(timer_handle* handle)
{
    if (cancel_on_cleanup.load() && handle && handle->load())
        cancel_timer(handle, true, false);
}

void base_timer::mark_job_done(mutex_auto& guard, timer_job* job, bool wait, bool drop_now)
{
    job->mode = job->executor == 0 || drop_now ? job_mode::removed : job_mode::finished;
    if (drop_now)
        job->handle->store(nullptr);
    if (!wait)
        return;
    uint64_t me = current_executor_id();
    if (job->event_job) {
        // Wait until the thread has rebuilt its wait list without the job's
        // event, unless this is the timer's own thread.
        if (job->executor != me && running_executor != me)
            wait_idle(guard);
        return;
    }
    if (job->executor == 0 || job->executor == me)
        return;
    if (threaded) {
        // The job's call is under way on the timer's thread; the done event
        // follows it. The job is not deleted meanwhile: only the timer's own
        // thread deletes jobs, and not while a call runs.
        call_done.reset();
        guard.unlock();
        call_done.wait();
        guard.lock();
    } else {
        while (job->executor != 0) {
            guard.unlock();
            guard.lock();
        }
    }
}

uint32_t base_timer::run_due_jobs(std::vector<void*>& handles)
{
    mutex_auto g(&lock);
    ++stats.cycles;
    in_pass = true;
    uint32_t wait;
    do {
        uint32_t now = tick_count();
        uint32_t elapsed = now - last_pass_tick;
        last_pass_tick = now;
        pass_start_tick = now;
        cycle_begin();
        due.clear();
        handles.clear();
        wait = timer_wait_infinite;
        stats.jobs_per_pass.add(uint32_t(jobs.size()));
        for (auto it = jobs.begin(); it != jobs.end();) {
            timer_job* job = it->get();
            if (job->mode == job_mode::removed) {
                it = jobs.erase(it);
                continue;
            }
            ++it;
            if (job->event_job) {
                event_base* ev = job->job_event();
                bool fired = ev->wait_ms(0);
                if (fired) {
                    ++stats.event_firings;
                    due.push_back(job);
                    ev->reset();
                }
                if (!(fired && job->mode == job_mode::one_shot))
                    handles.push_back(ev->handle());
                continue;
            }
            if (job->mode == job_mode::finished)
                continue;   // its last call is under way
            job->remaining = sub32(job->remaining, elapsed);
            if (job->remaining <= 0) {
                stats.lateness.add(uint32_t(-int64_t(job->remaining)));
                due.push_back(job);
                if (job->mode == job_mode::one_shot)
                    continue;
                job->remaining = job->mode == job_mode::fixed_delay ? int32_t(uint32_t(job->period))
                                                                    : add32(job->remaining, job->period);
            }
            if (job->remaining <= 0) {
                wait = 0;   // still behind: another pass follows at once
                int64_t floor = -3 * int64_t(job->period);
                if (job->period < catch_up_limit_period && job->remaining < floor)
                    job->remaining = int32_t(floor);
            } else if (uint32_t(job->remaining) < wait) {
                wait = uint32_t(job->remaining);
            }
        }
        if (due.empty())
            ++stats.idle_passes;
        stats.due_per_pass.add(uint32_t(due.size()));
        jobs_collected(due.size());
        for (timer_job* job : due) {
            if (job->mode == job_mode::finished || job->mode == job_mode::removed)
                continue;
            if (job->mode == job_mode::one_shot)
                job->mode = job_mode::finished;
            uint64_t me = current_executor_id();
            running_executor = me;
            job->executor = me;
            ++calls;
            ++job->calls;
            std::function<void()> callback = job->callback;
            call_start_tick = tick_count();
            g.unlock();
            callback();
            callback = nullptr;   // whatever it holds goes before the lock is taken
            uint32_t took = tick_count() - call_start_tick;
            g.lock();
            total_time += took;
            job->total_time = int32_t(uint32_t(job->total_time) + took);
            running_executor = 0;
            job->executor = 0;
            if (job->mode == job_mode::finished) {
                job->mode = job_mode::removed;
                job->handle->store(nullptr);
            }
            if (threaded)
                call_done.set();
        }
        uint32_t pass_time = tick_count() - pass_start_tick;
        stats.pass_time.add(pass_time);
        wait = pass_time >= wait ? 0 : wait - pass_time;
    } while (wait == 0);
    in_pass = false;
    sleeping_until_known = wait != timer_wait_infinite;
    sleeping_until = tick_count() + wait;
    cycle_end();
    if (wait == timer_wait_infinite)
        ++stats.passes_without_due_time;
    else {
        stats.next_wait.add(wait);
        set_next_wait(wait);
    }
    return wait;
}

}  // namespace cl
