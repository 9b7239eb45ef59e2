// thread_obj_test.cpp: a worker thread starts, runs its hooks around its work,
// ends when stopped, starts again after a stop, and survives a stop that
// comes before it ever ran.
#include "common/timer/thread_obj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

std::atomic<int> befores{0}, afters{0};
void before_hook() { ++befores; }
void after_hook() { ++afters; }

class worker final : public cl::thread_obj {
public:
    ~worker() override { stop_thread(5000); }
    void run() override
    {
        ++runs;
        running.set();
        stop_event.wait();   // until stop_thread
    }
    std::atomic<int> runs{0};
    cl::event running;
};

// Runs until released, deaf to the stop event; notes when its work is over.
class stubborn final : public cl::thread_obj {
public:
    void run() override
    {
        running.set();
        release.wait();
        run_over = true;
    }
    cl::event running, release;
    std::atomic<bool> run_over{false};
};

TEST(thread_obj, stop_ends_a_running_thread_after_its_hooks)
{
    befores = afters = 0;
    worker w;
    w.before_run = before_hook;
    w.after_run = after_hook;
    EXPECT_FALSE(w.has_thread());
    w.start_thread();
    EXPECT_TRUE(w.has_thread());
    w.running.wait();
    w.start_thread();   // a thread exists: nothing happens
    w.stop_thread(5000);
    EXPECT_FALSE(w.has_thread());
    EXPECT_EQ(w.runs.load(), 1);
    EXPECT_EQ(befores.load(), 1);
    EXPECT_EQ(afters.load(), 1);
    w.stop_thread(5000);   // no thread: nothing happens
}

TEST(thread_obj, a_stopped_thread_object_runs_again_when_started_again)
{
    worker w;
    for (int round = 1; round <= 3; ++round) {
        w.running.reset();
        w.start_thread();
        w.running.wait();
        w.stop_thread(5000);
        EXPECT_EQ(w.runs.load(), round);
    }
}

TEST(thread_obj, stop_right_after_start_never_leaves_a_thread_behind)
{
    befores = afters = 0;
    worker w;
    w.before_run = before_hook;
    w.after_run = after_hook;
    for (int i = 0; i < 200; ++i) {
        w.start_thread();
        w.stop_thread(5000);
        ASSERT_FALSE(w.has_thread());
    }
    // Each thread either never ran or ran its work with both hooks.
    EXPECT_EQ(befores.load(), w.runs.load());
    EXPECT_EQ(afters.load(), w.runs.load());
}

TEST(thread_obj, executor_ids_tell_threads_apart)
{
    uint64_t mine = cl::current_executor_id();
    EXPECT_NE(mine, 0u);
    EXPECT_EQ(cl::current_executor_id(), mine);
    uint64_t other = 0;
    std::thread([&] { other = cl::current_executor_id(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

}  // namespace

#include "common/trace/tracer.h"
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"

namespace {

// Keeps what the error list receives and signals each write.
struct signalling_sink final : cl::trace_base {
    std::string text;
    cl::event written;
    void write(std::string_view t, bool) override
    {
        text += t;
        written.set();
    }
    void flush(bool) override {}
};

#if !KORVALUNE_KERNEL
// The programs' build for one case, and the library's again after it.
struct program_build_case {
    program_build_case() { cl::thread_obj_use_program_build(true); }
    ~program_build_case() { cl::thread_obj_use_program_build(false); }
};
#endif

// The driver's stop and the programs' both give up waiting at the stop
// time; a running thread cannot be ended from outside, so the stop returns
// only once it is over, and the object may go then. The driver traces it.
TEST(thread_obj, a_thread_that_outlives_its_stop_time_is_waited_for)
{
#if !KORVALUNE_KERNEL
    program_build_case program;
#endif
    nt::fake_clock clock;
    auto s = std::make_unique<stubborn>();
    signalling_sink sink;
    cl::tracer_add(&cl::error_tracer, &sink);
    s->start_thread();
    s->running.wait();
    std::atomic<bool> over_at_return{false};
    std::thread stopper([&] {
        s->stop_thread(10000);
        over_at_return = s->run_over.load();
    });
    nt::await_timed_waiters(1);
    clock.advance_ms(10000);
#if KORVALUNE_KERNEL
    sink.written.wait();   // the stop time has passed
    EXPECT_EQ(sink.text, "thread_obj::stop_thread: wait returned 0x00000102\n");
#endif
    s->release.set();
    stopper.join();
    cl::tracer_remove(&cl::error_tracer, &sink);
    EXPECT_TRUE(over_at_return.load());
    EXPECT_FALSE(s->has_thread());
    s.reset();
}

#if !KORVALUNE_KERNEL
class watched_worker final : public cl::thread_obj {
public:
    ~watched_worker() override { stop_thread(5000); }
    void run() override
    {
        ++runs;
        running.set();
        stop_event.wait();
    }
    bool has_begun() { return started_event.is_signalled(); }
    std::atomic<int> runs{0};
    cl::event running;
};

TEST(thread_obj_program_build, start_returns_once_the_thread_has_begun)
{
    program_build_case program;
    befores = afters = 0;
    watched_worker w;
    w.before_run = before_hook;
    w.after_run = after_hook;
    w.stop_thread(5000);   // no thread: returns at once
    w.start_thread();
    EXPECT_TRUE(w.has_begun());
    w.running.wait();      // a stop before this point could find it still before its work
    w.start_thread();      // a thread exists: nothing happens
    w.stop_thread(5000);
    EXPECT_FALSE(w.has_thread());
    EXPECT_EQ(w.runs.load(), 1);
    EXPECT_EQ(befores.load(), 1);
    EXPECT_EQ(afters.load(), 1);

    // The stop event stays set: started again, the thread skips its work and both hooks.
    w.start_thread();
    EXPECT_TRUE(w.has_thread());
    w.stop_thread(5000);
    EXPECT_EQ(w.runs.load(), 1);
    EXPECT_EQ(befores.load(), 1);
    EXPECT_EQ(afters.load(), 1);
}
#endif

}  // namespace
