// thread_pool.h: worker threads made on demand and kept for reuse; a
// periodic cleanup ends idle workers beyond a decaying peak of busy ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/sync/event.h"
#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"
#include "common/timer/thread_obj.h"

namespace cl {

class thread_pool {
public:
    using job_type = std::function<void()>;

    // One worker: busy from its creation with its first job, idle while it
    // waits for the next one.
    class thread_obj_ex final : public thread_obj {
    public:
        thread_obj_ex(job_type first_job, thread_hook start_hook, thread_hook end_hook, uint32_t stop_ms);
        ~thread_obj_ex() override;

        void run() override;
        void request_stop() override { wake.set(); }
        // Sets stop and ends the thread; waits for a running job to return.
        void destroy();
        // What run hands back to its caller; the pool keeps ownership.
        void* thread_handle() const { return thread_waitable(); }

        job_type job;
        thread_pool* pool = nullptr;   // counts the jobs that failed
        event wake;
        std::atomic<bool> idle{false};   // true only by the worker, false only by the pool
        std::atomic<bool> stop{false};
        uint32_t stop_wait_ms;
    };

    thread_pool() = default;
    ~thread_pool() { stop_all(); }
    thread_pool(const thread_pool&) = delete;
    thread_pool& operator=(const thread_pool&) = delete;

    // Hands the job to the first idle worker, else to a new one. Returns the
    // worker's thread handle, or null when a new thread did not start (the
    // job is then dropped).
    void* run(job_type job);
    // The periodic cleanup on the "slow" timer; public so that a test can
    // run one period at a moment of its choosing.
    void thread_cleanup();
    // Cancels the cleanup job and ends every worker, waiting for running jobs.
    void stop_all();

    // Counts for tests and the owner's status.
    std::size_t worker_count();
    std::size_t idle_count();
    uint32_t busy_peak();
    // Jobs that returned, and those of them that ended with an exception.
    uint64_t jobs_done() const { return done; }
    uint64_t jobs_failed() const { return failed; }

    thread_hook thread_start_hook = nullptr;
    thread_hook thread_end_hook = nullptr;
    uint32_t cleanup_period_ms = 2000;
    uint32_t stop_wait_ms = 1000;   // per worker at the end; the programs' threads are waited for anyway
    bool trace = false;

private:
    lock_type lock;
    std::vector<std::unique_ptr<thread_obj_ex>> workers;   // in creation order
    timer_handle cleanup_timer{nullptr};
    uint32_t max_busy = 0;
    uint32_t created = 0;
    bool cleanup_armed = false;
    std::atomic<uint64_t> done{0}, failed{0};
};

}  // namespace cl
#endif
