// com_calls_test.cpp: the thread's COM initialisation that outlives its
// guard, and the VARIANT release.
#include "demon/system/com_calls.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(com_calls, the_guard_initialises_the_thread_and_leaves_it_so)
{
    std::thread([] {
        EXPECT_FALSE(com::co_initialized());
        {
            demon::co_init_guard first;
            EXPECT_EQ(first.result, 0);   // S_OK
            EXPECT_FALSE(first.owned);
        }
        EXPECT_TRUE(com::co_initialized());
        demon::co_init_guard second;
        EXPECT_EQ(second.result, 1);   // S_FALSE: already initialised
        com::co_uninitialize();
        com::co_uninitialize();
    }).join();
    com::variant v;
    EXPECT_EQ(demon::variant_clear(&v), 0);
}

}  // namespace
