// rdns_sweep_start_test.cpp: the driver's static objects arm the sweep of
// the DNS name cache at start, and unload cancels it.
#include <gtest/gtest.h>

#include "common/time/tick.h"
#include "driver/classify/l7/rdns_cache.h"
#include "driver/port/tests/command_fixture.h"

namespace {

TEST(rdns_sweep_start, expired_names_go_while_the_driver_runs_and_the_sweep_ends_at_unload)
{
    const rdns_address address{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
    {
        command_test::driver_fixture drv;
        ASSERT_NE(the_rdns_cache().sweep.load(), nullptr);
        rdns_cache_insert(the_rdns_cache(), address, "a.example", cl::tick_ms() + 1000);
        drv.clock.advance_ms(5000);
        slow_timer()->shutdown(0);
        EXPECT_EQ(rdns_cache_size(the_rdns_cache()), 1u) << "the sweep comes every 10 s";
        drv.clock.advance_ms(5000);
        slow_timer()->shutdown(0);
        EXPECT_EQ(rdns_cache_size(the_rdns_cache()), 0u);
    }
    EXPECT_EQ(the_rdns_cache().sweep.load(), nullptr);
}

}  // namespace
