// irql_lock_test.cpp: IRQL bookkeeping and the queued spin lock.
#include "platform/nt/spin_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/nt/pool.h"

namespace {

// Checks the processor level and the exclusion that the in-stack queued spin lock gives, then the
// stop on a wrong lowering and the pool's counters. Each lock is initialized before a thread can
// reach it, and each acquisition is released through the same handle, a local of the acquiring
// thread. Threads are joined before the lock and counters they capture by reference go out of
// scope.
TEST(queued_spin_lock, raises_to_dispatch_and_restores)
{
    nt::spin_lock l;
    nt::initialize_spin_lock(&l);
    ASSERT_EQ(nt::current_irql(), nt::passive_level);
    nt::lock_queue_handle h;
    nt::acquire_in_stack_queued_spin_lock(&l, &h);
    EXPECT_EQ(nt::current_irql(), nt::dispatch_level);
    EXPECT_TRUE(nt::spin_lock_is_held(&l));
    nt::release_in_stack_queued_spin_lock(&h);
    EXPECT_EQ(nt::current_irql(), nt::passive_level);
    EXPECT_FALSE(nt::spin_lock_is_held(&l));
}

TEST(queued_spin_lock, excludes_other_threads)
{
    nt::spin_lock l;
    nt::initialize_spin_lock(&l);
    // A plain long, so only the lock orders the increments; if two threads got in together,
    // updates could be lost and the total fall below 4 * 20000 = 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                nt::lock_queue_handle h;
                nt::acquire_in_stack_queued_spin_lock(&l, &h);
                ++counter;
                nt::release_in_stack_queued_spin_lock(&h);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

// More threads than processors, each giving its processor up while it holds
// the lock: waiters outlast their spin, and every one gets the lock in its
// turn (a lost hand-over hangs the test, two owners at once are seen).
TEST(queued_spin_lock, parked_waiters_are_woken_in_turn)
{
    nt::spin_lock l;
    nt::initialize_spin_lock(&l);
    // hardware_concurrency() may return 0, and the floor keeps four threads even then; 8
    // processors give 32 threads.
    const int n = int(std::max(4u, 4 * std::thread::hardware_concurrency()));
    long counter = 0;
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                nt::lock_queue_handle h;
                nt::acquire_in_stack_queued_spin_lock(&l, &h);
                // fetch_add returns the value before the addition, so anything but 0 means another
                // thread is already between acquire and release.
                if (inside.fetch_add(1) != 0)
                    overlaps.fetch_add(1);
                ++counter;
                std::this_thread::yield();
                // Must come before the release, or the next owner could still count this thread as
                // inside and report a false overlap.
                inside.fetch_sub(1);
                nt::release_in_stack_queued_spin_lock(&h);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, long(n) * 500);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(nt::spin_lock_is_held(&l));
}

TEST(irql, lowering_above_the_current_level_stops_the_system)
{
    // EXPECT_EXIT runs the call in a child process, so the stop ends that child and not the test
    // run.
    EXPECT_EXIT(nt::lower_irql(nt::dispatch_level), testing::ExitedWithCode(3), "STOP: 0x0000000A");
}

struct fail_all : nt::pool_faults {
    bool fail(nt::pool_type, size_t, uint32_t) override { return true; }
};

TEST(pool, blocks_are_counted_and_faults_fail_requests)
{
    nt::pool_usage before = nt::query_pool_usage();
    void* p = nt::allocate_pool_with_tag(nt::pool_type::non_paged_nx, 100, nt::make_tag("tukv"));
    ASSERT_NE(p, nullptr);
    nt::pool_usage during = nt::query_pool_usage();
    EXPECT_EQ(during.blocks, before.blocks + 1);
    EXPECT_EQ(during.bytes, before.bytes + 100);
    EXPECT_EQ(during.last_type, nt::pool_type::non_paged_nx);
    EXPECT_EQ(during.last_tag, 0x766b7574u);   // 't' 'u' 'k' 'v', first in the low byte
    nt::free_pool_with_tag(p, nt::make_tag("tukv"));
    EXPECT_EQ(nt::query_pool_usage().blocks, before.blocks);

    fail_all faults;
    nt::set_pool_faults(&faults);
    // EXPECT lets the test go on after a failure, so the local hook is still taken out below
    // before it goes out of scope.
    EXPECT_EQ(nt::allocate_pool_with_tag(nt::pool_type::non_paged, 10, 0), nullptr);
    nt::set_pool_faults(nullptr);
    EXPECT_EQ(nt::query_pool_usage().failed, before.failed + 1);
}

}  // namespace
