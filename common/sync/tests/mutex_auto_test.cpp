// mutex_auto_test.cpp: the guard in both builds: lock once however often
// asked, unlock and relock through a held guard, and in the driver the IRQL.
#include "common/sync/mutex_auto.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

#if KORVALUNE_KERNEL
bool lock_is_free(cl::lock_type& l) { return !nt::spin_lock_is_held(&l); }
#else
bool lock_is_free(cl::lock_type& l)
{
    // A critical section can be entered again by its owner, so ask another thread.
    bool free = false;
    std::thread([&] {
        free = l.try_enter();
        if (free)
            l.leave();
    }).join();
    return free;
}
#endif

TEST(mutex_auto, guard_without_lock_now_holds_nothing)
{
    cl::lock_type l{};
    {
        cl::mutex_auto g(&l, false);
        EXPECT_FALSE(g.is_locked());
        EXPECT_TRUE(lock_is_free(l));
    }
    EXPECT_TRUE(lock_is_free(l));
}

TEST(mutex_auto, lock_twice_then_unlock_once_frees_the_lock)
{
    cl::lock_type l{};
    cl::mutex_auto g(&l, false);
    g.lock();
    g.lock();
    EXPECT_FALSE(lock_is_free(l));
    g.unlock();
    EXPECT_TRUE(lock_is_free(l));
    g.unlock();   // a second unlock does nothing
    EXPECT_TRUE(lock_is_free(l));
}

// An operation handed a held guard drops the lock while it waits and takes
// it again; the caller finds it held on return.
void drop_and_take(cl::mutex_auto* g, cl::lock_type& l, bool& was_free)
{
    g->unlock();
    was_free = lock_is_free(l);
    g->lock();
}

TEST(mutex_auto, held_guard_unlocks_and_relocks_for_its_callee)
{
    cl::lock_type l{};
    bool was_free = false;
    {
        cl::mutex_auto g(&l);
#if KORVALUNE_KERNEL
        EXPECT_EQ(nt::current_irql(), nt::dispatch_level);
#endif
        drop_and_take(&g, l, was_free);
        EXPECT_TRUE(g.is_locked());
#if KORVALUNE_KERNEL
        EXPECT_EQ(nt::current_irql(), nt::dispatch_level);
#endif
    }
    EXPECT_TRUE(was_free);
#if KORVALUNE_KERNEL
    EXPECT_EQ(nt::current_irql(), nt::passive_level);
#endif
    EXPECT_TRUE(lock_is_free(l));
}

TEST(mutex_auto, excludes_other_threads)
{
    cl::lock_type l{};
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                cl::mutex_auto g(&l);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
