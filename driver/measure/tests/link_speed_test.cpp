// link_speed_test.cpp: the link speeds a simulated adapter reports reach
// the port's statistics block at attach and when they change, and the
// keeper's status text and send cap follow them.
#include <gtest/gtest.h>

#include "driver/measure/line_rates.h"
#include "driver/measure/line_status.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

TEST(link_speed, the_adapters_speeds_reach_the_port_at_attach_and_on_change)
{
    ports_driver d;
    ndis::adapter_description desc = ethernet();
    desc.xmit_link_speed = desc.rcv_link_speed = 100000000;
    ndis::sim_adapter& a = d.add(desc);
    ndis_client* p = lan_port();
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    EXPECT_EQ(p->info->link_speed_rx, 100000000u);
    EXPECT_EQ(p->info->link_speed_tx, 100000000u);
    EXPECT_NE(stat_keeper_status_text(*p->chain->keeper).find("adapter=LAN  link speed: rx=12.5M tx=12.5M\n"),
              std::string::npos);

    a.set_link_speeds(2000000, 64000);
    EXPECT_EQ(p->info->link_speed_rx, 2000000u);
    EXPECT_EQ(p->info->link_speed_tx, 64000u);
    stat_keeper& k = *p->chain->keeper;
    k.txspeed = 50000;
    stat_keeper_tx_cap(k, false);
    EXPECT_EQ(k.tx_cap, 8000u);
    EXPECT_EQ(k.txspeed, 10000u);
}
