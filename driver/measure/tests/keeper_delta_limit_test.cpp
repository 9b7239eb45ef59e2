// keeper_delta_limit_test.cpp: the receive-window change the keeper permits:
// toward a receive limit below the line's largest receive rate (from either
// side, nothing inside the band of the current and the recent rate), up to
// that rate without a limit, and none without limited bytes received.
#include <gtest/gtest.h>

#include <cstdint>

#include "driver/measure/tests/keeper_fixture.h"

using namespace keeper_test;

TEST(keeper_delta_limit, changes_toward_the_limit_or_up_to_the_largest_receive_rate)
{
    struct row {
        uint32_t rx_limit, rx_rate, recent;
        int32_t change;
        uint64_t limited_bytes;
        int32_t result, permitted;
    };
    // maxrx 100,000 bytes/s; 100,000 window bytes per segment count over
    // 50,000 limited bytes: a rate difference e permits 2 e window bytes.
    const row rows[] = {
        {60000, 40000, 50000, 500, 50000, 20000, 20000},      // below the limit: up by 10,000
        {60000, 40000, 50000, -500, 50000, -500, 20000},      // a fall asked stays
        {60000, 80000, 70000, 500, 50000, -20000, -20000},    // above the limit: down by 10,000
        {60000, 80000, 70000, -500, 50000, -20000, -20000},   // the larger fall wins
        {60000, 80000, 70000, -90000, 50000, -90000, -20000},
        {60000, 50000, 70000, -500, 50000, -500, 0},          // the limit inside the band
        {60000, 50000, 70000, 500, 50000, 0, 0},
        {60000, 40000, 50000, 500, 0, 0, 0},                  // nothing limited received
        {no_limit, 40000, 0, 500, 50000, 120000, 120000},     // up to maxrx: 60,000 to go
        {no_limit, 100000, 0, 500, 50000, 500, 0},            // at maxrx: the change as asked
        {no_limit, 40000, 0, 0, 50000, 0, 0},
        {no_limit, 40000, 0, -300, 50000, -300, 0},
        {100000, 40000, 0, 500, 50000, 120000, 120000},       // a limit at maxrx applies
    };
    for (const row& r : rows) {
        test_chain c;
        stat_keeper& k = *c.keeper;
        k.maxrx = 100000;
        k.rx_limit = r.rx_limit;
        k.recent_rx_rate = r.recent;
        k.limited_window_sum = 200000;
        k.limited_window_max_count = 2;
        k.limited_rx_bytes = r.limited_bytes;
        int32_t permitted = 12345;
        EXPECT_EQ(stat_keeper_delta_limit(k, r.change, permitted, r.rx_rate), r.result)
            << r.rx_limit << " " << r.rx_rate << " " << r.change;
        EXPECT_EQ(permitted, r.permitted) << r.rx_limit << " " << r.rx_rate << " " << r.change;
    }
}

TEST(keeper_delta_limit, a_huge_window_sum_is_clamped_to_the_signed_range)
{
    test_chain c;
    stat_keeper& k = *c.keeper;
    k.maxrx = 0xFFFFFFF0;
    k.limited_window_sum = uint64_t(1) << 60;
    k.limited_window_max_count = 1;
    k.limited_rx_bytes = 1;
    int32_t permitted = 0;
    EXPECT_EQ(stat_keeper_delta_limit(k, 1, permitted, 0), INT32_MAX);
    EXPECT_EQ(permitted, INT32_MAX);
}
