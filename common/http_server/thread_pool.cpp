// thread_pool.cpp: hand-off of jobs to idle or new workers, the worker loop,
// the periodic cleanup and the pool's end.
#include "common/http_server/thread_pool.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <exception>

#include "common/format/format.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"

namespace cl {

thread_pool::thread_obj_ex::thread_obj_ex(job_type first_job, thread_hook start_hook, thread_hook end_hook,
                                          uint32_t stop_ms)
    : job(std::move(first_job)), stop_wait_ms(stop_ms)
{
    before_run = start_hook;
    after_run = end_hook;
}

thread_pool::thread_obj_ex::~thread_obj_ex()
{
    destroy();
}

void thread_pool::thread_obj_ex::destroy()
{
    stop = true;
    stop_thread(stop_wait_ms);
}

void thread_pool::thread_obj_ex::run()
{
    while (!stop) {
        // Reset before the job and wait after idle is set: a hand-off made
        // at any moment after that finds the worker or wakes it.
        wake.reset();
        // A job that throws costs only itself: the worker and the process
        // go on, and the failure is traced and counted.
        try {
            job();
        } catch (const std::exception& e) {
            ++pool->failed;
            trace_write(&error_tracer, format("thread_pool: a job failed: %?\n", e.what()));
        } catch (...) {
            ++pool->failed;
            trace_write(&error_tracer, "thread_pool: a job failed\n");
        }
        ++pool->done;
        idle = true;
        wake.wait_ms(infinite_ms);
    }
}

void* thread_pool::run(job_type job)
{
    mutex_auto guard(&lock);
    uint32_t busy = 0;
    thread_obj_ex* free_worker = nullptr;
    for (const auto& w : workers) {
        if (!w->idle) ++busy;
        else if (!free_worker) free_worker = w.get();
    }
    max_busy = std::max(max_busy, busy);
    void* result = nullptr;
    if (free_worker) {
        free_worker->job = std::move(job);
        free_worker->idle = false;
        free_worker->wake.set();
        return free_worker->thread_handle();
    }
    ++created;
    auto worker = std::make_unique<thread_obj_ex>(std::move(job), thread_start_hook, thread_end_hook, stop_wait_ms);
    worker->pool = this;
    worker->start_thread();
    if (worker->has_thread()) {
        result = worker->thread_handle();
        workers.push_back(std::move(worker));
    }
    if (!cleanup_armed) {
        cleanup_armed = true;
        add_timer(&slow_timer, &cleanup_timer, [this] { thread_cleanup(); }, cleanup_period_ms, 0);
    }
    return result;
}

void thread_pool::thread_cleanup()
{
    mutex_auto guard(&lock);
    std::vector<std::size_t> idle_positions;
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (workers[i]->idle) idle_positions.push_back(i);
    uint32_t ended = 0;
    while (workers.size() > max_busy && !idle_positions.empty()) {
        const std::size_t pos = idle_positions.back();
        idle_positions.pop_back();
        workers[pos]->destroy();   // waits for its loop to notice stop
        workers.erase(workers.begin() + std::ptrdiff_t(pos));
        ++ended;
    }
    if (trace && (created || ended))
        trace_write(&msg_tracer, format("thread_cleanup: threads %?, max %?, create %?, del %?\n",
                                        uint32_t(workers.size()), max_busy, created, ended));
    max_busy >>= 1;
    created = 0;
}

void thread_pool::stop_all()
{
    cancel_timer(&cleanup_timer, true);
    mutex_auto guard(&lock);
    for (auto& w : workers) w->destroy();
    workers.clear();
    cleanup_armed = true;   // a stopped pool arms no cleanup again
}

std::size_t thread_pool::worker_count()
{
    mutex_auto guard(&lock);
    return workers.size();
}

std::size_t thread_pool::idle_count()
{
    mutex_auto guard(&lock);
    return std::size_t(std::count_if(workers.begin(), workers.end(), [](const auto& w) { return bool(w->idle); }));
}

uint32_t thread_pool::busy_peak()
{
    mutex_auto guard(&lock);
    return max_busy;
}

}  // namespace cl
#endif
