// stat_info_record_test.cpp: the records of ports: a new port takes a free
// record or a new one with the next index and share name, a taken record is
// cleared for its port, and a record becomes free again 3000 ms after its
// port went (on the fake clock), so that a later port reuses it and its share.
#include "driver/control/shared_stat_info.h"

#include <gtest/gtest.h>

#include "common/timer/passive_timer.h"
#include "driver/control/kernel_user_sharer.h"
#include "platform/nt/clock.h"

namespace {

TEST(shared_stat_info, a_new_port_gets_a_cleared_record_and_its_share)
{
    kernel_user_sharer sharer;
    std::vector<shared_stat_info*> list;
    shared_stat_info* s = stat_info_take(list, &sharer);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->index, 0u);
    EXPECT_EQ(s->share_name, "stat_info0");
    s->record->rx_speed = 99;   // left from an earlier port
    s->take_for_port(false, true);
    const stat_info& r = *s->record;
    EXPECT_EQ(r.size, 2328u);
    EXPECT_EQ(r.stat_info_used, 1);
    EXPECT_EQ(r.ts_state, 1);
    EXPECT_EQ(r.compatibility, 1);
    EXPECT_EQ(r.is_wan_adapter, 0);
    EXPECT_EQ(r.rx_speed, 0);

    kernel_user_sharer::ku_info info;
    ASSERT_TRUE(sharer.query("stat_info0", info));
    EXPECT_EQ(info.share_kind, kernel_user_sharer::kind_memory);
    EXPECT_EQ(info.share_object, s->record);
    EXPECT_EQ(info.share_size, 2328u);

    shared_stat_info* second = stat_info_take(list, &sharer);   // the first is in use
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->share_name, "stat_info1");
    for (auto* x : list)
        delete x;
}

TEST(shared_stat_info, a_record_is_reused_only_3000_ms_after_its_port_went)
{
    nt::fake_clock clock;
    cl::passive_timer slow("slow");
    slow.shutdown(0);   // the timer's thread is in its loop
    kernel_user_sharer sharer;
    std::vector<shared_stat_info*> list;
    shared_stat_info* first = stat_info_take(list, &sharer);
    ASSERT_NE(first, nullptr);
    first->take_for_port(false, false);
    first->release_later(&slow);   // the port is gone

    clock.advance_ms(2999);
    slow.shutdown(0);
    shared_stat_info* sooner = stat_info_take(list, &sharer);
    ASSERT_NE(sooner, nullptr);
    EXPECT_EQ(sooner->share_name, "stat_info1");
    sooner->take_for_port(false, false);

    clock.advance_ms(1);
    slow.shutdown(0);
    EXPECT_EQ(first->record->stat_info_used, 0);
    EXPECT_EQ(first->record->size, 2328u);   // the contents stay until a port takes it
    shared_stat_info* later = stat_info_take(list, &sharer);
    EXPECT_EQ(later, first);
    EXPECT_EQ(later->share_name, "stat_info0");
    for (auto* x : list)
        delete x;   // cancels what is armed, releases the shares
    EXPECT_EQ(list.size(), 2u);
}

}  // namespace
