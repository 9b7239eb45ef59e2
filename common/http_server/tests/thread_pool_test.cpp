// thread_pool_test.cpp: hand-off to idle and new workers, the cleanup and
// its decaying peak, and the cleanup's trace line.
#include "common/http_server/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"

namespace {

// Jobs that block until the gate opens.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Counts the jobs now blocked in pass(), guarded by m like open; wait_inside() reads it to
    // learn that n workers are busy at the same moment.
    int inside = 0;

    void pass()
    {
        std::unique_lock<std::mutex> g(m);
        ++inside;
        // Blocked jobs and the test wait on the same cv for different conditions, so waking just
        // one thread could pick a job and leave wait_inside() asleep.
        cv.notify_all();
        cv.wait(g, [&] { return open; });
        --inside;
    }
    void wait_inside(int n)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return inside >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m);
        // Nothing sets open back to false, so a job that reaches pass() after this goes straight
        // through.
        open = true;
        cv.notify_all();
    }
};

// A worker turns idle just after its job returns, on its own thread.
void wait_idle(cl::thread_pool& pool, std::size_t n)
{
    while (pool.idle_count() < n) std::this_thread::yield();
}

TEST(thread_pool, first_job_makes_one_worker)
{
    cl::thread_pool pool;
    std::atomic<int> runs{0};
    void* h = pool.run([&] { ++runs; });
    EXPECT_NE(h, nullptr);
    wait_idle(pool, 1);
    EXPECT_EQ(pool.worker_count(), 1u);
    EXPECT_EQ(runs, 1);
    // An idle worker takes the next job; no thread is made.
    EXPECT_EQ(pool.run([&] { ++runs; }), h);
    // This wait needs run() to take the worker off the idle count before returning; otherwise it
    // could pass at once with runs still 1.
    wait_idle(pool, 1);
    EXPECT_EQ(pool.worker_count(), 1u);
    EXPECT_EQ(runs, 2);
}

TEST(thread_pool, busy_workers_make_new_ones_and_idle_ones_are_reused_in_order)
{
    cl::thread_pool pool;
    gate g;
    void* first = pool.run([&] { g.pass(); });
    void* second = pool.run([&] { g.pass(); });
    void* third = pool.run([&] { g.pass(); });
    g.wait_inside(3);
    EXPECT_NE(first, second);
    EXPECT_NE(second, third);
    EXPECT_EQ(pool.worker_count(), 3u);
    EXPECT_EQ(pool.busy_peak(), 2u);   // the job being handed over is not counted
    g.release();
    wait_idle(pool, 3);
    // The three jobs leave the gate in no fixed order, so getting the first worker here shows that
    // the choice doesn't follow who turned idle first.
    EXPECT_EQ(pool.run([] {}), first);
    wait_idle(pool, 3);
}

TEST(thread_pool, cleanup_ends_idle_workers_above_the_decaying_peak)
{
    cl::thread_pool pool;
    gate g;
    for (int i = 0; i < 8; ++i) pool.run([&] { g.pass(); });
    g.wait_inside(8);
    EXPECT_EQ(pool.busy_peak(), 7u);
    g.release();
    wait_idle(pool, 8);
    struct step { std::size_t workers; uint32_t peak_after; };
    // With 8 idle workers and a peak of 7, the first cleanup ends one and halves the peak to 3,
    // rounding down. The next ones keep 3, then 1, then 0 workers. No job runs in between, so
    // nothing raises the peak again.
    const step steps[] = {{7, 3}, {3, 1}, {1, 0}, {0, 0}};
    for (const step& s : steps) {
        pool.thread_cleanup();
        EXPECT_EQ(pool.worker_count(), s.workers);
        EXPECT_EQ(pool.busy_peak(), s.peak_after);
    }
}

TEST(thread_pool, cleanup_spares_busy_workers)
{
    cl::thread_pool pool;
    gate g;
    pool.run([&] { g.pass(); });
    pool.run([&] { g.pass(); });
    g.wait_inside(2);
    // The second hand-over saw one busy worker, so the peak starts at 1 and the first cleanup
    // brings it to 0. The later rounds then allow no idle worker at all, yet both blocked ones
    // stay.
    for (int i = 0; i < 3; ++i) pool.thread_cleanup();
    EXPECT_EQ(pool.busy_peak(), 0u);
    EXPECT_EQ(pool.worker_count(), 2u);
    g.release();
    // The gate is declared after the pool and so is destroyed before it; waiting here makes sure
    // no job still uses the gate by then.
    wait_idle(pool, 2);
    pool.thread_cleanup();
    EXPECT_EQ(pool.worker_count(), 0u);
}

TEST(thread_pool, cleanup_traces_only_when_asked_and_when_something_changed)
{
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer_add(&cl::msg_tracer, &sink);
    {
        cl::thread_pool pool;
        pool.run([] {});
        wait_idle(pool, 1);
        pool.thread_cleanup();   // ends the worker, but tracing is off
        EXPECT_EQ(pool.worker_count(), 0u);
        EXPECT_EQ(text, "");
        pool.trace = true;
        // The empty text also shows that the untraced cleanup cleared its counts; otherwise this
        // one would report that worker as made and ended.
        pool.thread_cleanup();   // nothing made or ended in this period
        EXPECT_EQ(text, "");
        pool.run([] {});
        wait_idle(pool, 1);
        pool.thread_cleanup();
        EXPECT_EQ(text, "thread_cleanup: threads 0, max 0, create 1, del 1\n");
    }
    cl::tracer_remove(&cl::msg_tracer, &sink);
}

TEST(thread_pool, a_job_that_throws_is_traced_and_counted_and_the_worker_goes_on)
{
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer_add(&cl::error_tracer, &sink);
    {
        cl::thread_pool pool;
        pool.run([] { throw std::runtime_error("broken request"); });
        wait_idle(pool, 1);
        pool.run([] { throw 7; });
        // Without this wait the next run() could find no idle worker and make a second one, and
        // the worker count below would be 2.
        wait_idle(pool, 1);
        std::atomic<int> runs{0};
        pool.run([&] { ++runs; });
        wait_idle(pool, 1);
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(pool.worker_count(), 1u);   // the same worker took every job
        // Failed jobs count as done too: two that threw plus one that returned make 3.
        EXPECT_EQ(pool.jobs_done(), 3u);
        EXPECT_EQ(pool.jobs_failed(), 2u);
    }
    cl::tracer_remove(&cl::error_tracer, &sink);
    EXPECT_EQ(text, "thread_pool: a job failed: broken request\nthread_pool: a job failed\n");
}

}  // namespace
