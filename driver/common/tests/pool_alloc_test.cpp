// pool_alloc_test.cpp: the guarded pool allocator seen through its
// statistics text and the error list.
#include "driver/common/runtime.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/trace/tracer.h"
#include "platform/nt/pool.h"

namespace {

struct collect : cl::trace_base {
    std::string text;
    void write(std::string_view t, bool) override { text += t; }
    void flush(bool) override {}
};

// Captures the error list for one test and gives each test fresh statistics.
struct pool_fixture : testing::Test {
    collect errors;
    rt::pool_stats stats;
    void SetUp() override { cl::tracer_add(&cl::error_tracer, &errors); }
    void TearDown() override { cl::tracer_remove(&cl::error_tracer, &errors); }
    std::string stats_text()
    {
        cl::tracer list;
        collect out;
        cl::tracer_add(&list, &out);
        rt::nonpaged_alloc_stats(&stats, &list);
        return out.text;
    }
};

TEST_F(pool_fixture, statistics_text_of_a_fresh_allocator)
{
    EXPECT_EQ(stats_text(),
              "nonpaged_alloc stats:\n"
              "bytes allocated now/max = 0 / 0\n"
              "allocations held now/max = 0 / 0\n"
              "bytes slack now/max = 0 / 0\n"
              "total allocations = 0\n"
              "total bytes allocated = 0\n"
              "failed allocations = 0\n"
              "failed allocations bytes = 0\n"
              "delayed deallocations = 0\n"
              "trashed signatures = 0\n\n");
}

TEST_F(pool_fixture, large_blocks_are_charged_whole_pages_and_slack)
{
    struct row { size_t n; uint64_t charged, slack; };
    const row rows[] = {{0, 0, 0}, {1, 1, 0}, {4096, 4096, 0}, {4097, 8192, 4095}, {10000, 12288, 2288}};
    for (const row& r : rows) {
        void* p = rt::nonpaged_alloc(&stats, r.n);
        ASSERT_NE(p, nullptr) << r.n;
        EXPECT_EQ(stats.bytes_now, r.charged) << r.n;
        EXPECT_EQ(stats.slack_now, r.slack) << r.n;
        EXPECT_EQ(stats.held_now, 1u);
        rt::nonpaged_free(&stats, p);
        EXPECT_EQ(stats.bytes_now, 0u) << r.n;
        EXPECT_EQ(stats.slack_now, 0u) << r.n;
    }
    EXPECT_EQ(stats.slack_max, 4095u);
    EXPECT_EQ(stats.bytes_max, 12288u);
    EXPECT_EQ(stats.total_allocations, 5u);
    EXPECT_EQ(stats.total_bytes, 0u + 1 + 4096 + 4097 + 10000);
    EXPECT_TRUE(errors.text.empty());
    std::string text = stats_text();
    EXPECT_NE(text.find("bytes allocated now/max = 0 / 12,288\n"), std::string::npos) << text;
    EXPECT_NE(text.find("total bytes allocated = 18,194\n"), std::string::npos) << text;
}

TEST_F(pool_fixture, blocks_are_filled_and_distinct)
{
    auto* a = static_cast<uint8_t*>(rt::nonpaged_alloc(&stats, 0));
    auto* b = static_cast<uint8_t*>(rt::nonpaged_alloc(&stats, 8));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(b[i], 0xce);
    EXPECT_EQ(a[0], 0xfc);   // the back guard of an empty block sits at its data address
    rt::nonpaged_free(&stats, a);
    rt::nonpaged_free(&stats, b);
    EXPECT_TRUE(errors.text.empty());
}

TEST_F(pool_fixture, overrun_is_reported_and_keeps_the_block_charged)
{
    auto* p = static_cast<uint8_t*>(rt::nonpaged_alloc(&stats, 100));
    p[100] = 0;   // one byte past the end: the first byte of the back guard
    rt::nonpaged_free(&stats, p);
    EXPECT_EQ(errors.text, "back signature trashed\n");
    EXPECT_EQ(stats.bytes_now, 100u);
    EXPECT_EQ(stats.held_now, 0u);
    EXPECT_EQ(stats.trashed_signatures, 1u);
}

// Releases enough other pool blocks that a released one has left the
// pool's quarantine and its memory is the host heap's again.
void turn_the_quarantine_over()
{
    std::vector<void*> others;
    for (int i = 0; i < 600; ++i)
        others.push_back(nt::allocate_pool_with_tag(rt::current_pool_type, 64, rt::current_pool_tag));
    for (void* p : others) nt::free_pool_with_tag(p, rt::current_pool_tag);
}

TEST_F(pool_fixture, second_release_is_reported_and_not_repeated)
{
    struct row { const char* what; bool long_after; };
    const row rows[] = {{"at once", false}, {"after the block left the quarantine", true}};
    for (const row& r : rows) {
        errors.text.clear();
        rt::pool_stats st;
        nt::pool_usage before = nt::query_pool_usage();
        void* p = rt::nonpaged_alloc(&st, 64);
        rt::nonpaged_free(&st, p);
        EXPECT_EQ(nt::query_pool_usage().blocks, before.blocks) << r.what;
        if (r.long_after)
            turn_the_quarantine_over();
        rt::nonpaged_free(&st, p);   // the pool would stop the system on a second release
        EXPECT_EQ(errors.text, "double free\n") << r.what;
        EXPECT_EQ(st.trashed_signatures, 1u) << r.what;
        EXPECT_EQ(st.held_now, 0u) << r.what;   // counted down once, never below 0
        EXPECT_EQ(st.bytes_now, 0u) << r.what;
        EXPECT_EQ(nt::query_pool_usage().blocks, before.blocks) << r.what;
    }
}

TEST_F(pool_fixture, sizes_past_the_pool_are_refused)
{
    const size_t rows[] = {SIZE_MAX, SIZE_MAX - 20, SIZE_MAX - 31};
    uint64_t failed = 0;
    for (size_t n : rows) {
        errors.text.clear();
        EXPECT_EQ(rt::nonpaged_alloc(&stats, n), nullptr) << n;
        EXPECT_EQ(stats.failed_allocations, ++failed) << n;
        EXPECT_EQ(stats.held_now, 0u) << n;
        EXPECT_EQ(errors.text.rfind("nonpaged_alloc for ", 0), 0u) << errors.text;
    }
}

TEST_F(pool_fixture, damaged_front_guard_is_reported)
{
    auto* p = static_cast<uint8_t*>(rt::nonpaged_alloc(&stats, 32));
    uint8_t saved = p[-8];
    p[-8] = 0;
    rt::nonpaged_free(&stats, p);
    EXPECT_EQ(errors.text, "front signature trashed\n");
    EXPECT_EQ(stats.held_now, 1u);   // not released: still held
    p[-8] = saved;
    rt::nonpaged_free(&stats, p);   // now whole again: released for real
    EXPECT_EQ(stats.bytes_now, 0u);
    EXPECT_EQ(stats.held_now, 0u);
}

struct fail_all : nt::pool_faults {
    int asked = 0;
    bool fail(nt::pool_type, size_t, uint32_t) override { ++asked; return true; }
};

TEST_F(pool_fixture, exhausted_pool_fails_after_33_requests)
{
    fail_all faults;
    nt::set_pool_faults(&faults);
    void* p = rt::nonpaged_alloc(&stats, 100);
    nt::set_pool_faults(nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(faults.asked, 33);
    EXPECT_EQ(stats.failed_allocations, 1u);
    EXPECT_EQ(stats.failed_bytes, 132u);
    EXPECT_EQ(errors.text, "nonpaged_alloc for 132 bytes failed\n");
}

TEST_F(pool_fixture, hooks_route_kernel_new_and_can_be_replaced)
{
    static int calls;
    calls = 0;
    rt::alloc_hooks saved = rt::current_alloc_hooks();
    rt::set_alloc_hooks({[](size_t n) -> void* { ++calls; return rt::simple_alloc(n); },
                         [](void* p) { ++calls; rt::simple_free(p); }, rt::simple_alloc_stats});
    struct object : rt::pool_object {
        int x = 7;
    };
    object* o = new object;
    EXPECT_EQ(o->x, 7);
    delete o;
    rt::set_alloc_hooks(saved);
    EXPECT_EQ(calls, 2);
}

// A process may end while threads of the driver still take and release
// blocks (a timer thread's job at exit): the driver's pool books must outlive
// the process's static objects, or such a thread reads a freed table. Each
// child exits while its thread works; under the address sanitizer a read of
// freed memory ends the child with a failure.
TEST(pool_at_exit, threads_still_allocating_while_the_process_exits)
{
    for (int child = 0; child < 24; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::atomic<bool> running{false};
            std::thread([&running] {
                std::vector<void*> held(64, nullptr);
                for (size_t i = 0;; ++i) {
                    void*& slot = held[i % held.size()];
                    rt::kernel_delete(slot);
                    slot = rt::kernel_new(48);
                    running.store(true, std::memory_order_relaxed);
                }
            }).detach();
            while (!running.load(std::memory_order_relaxed))
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (child % 5)));
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << child << " status " << status;
    }
}

}  // namespace
