// status_port_work_test.cpp: what a status indication hands each port on
// the adapter: link speeds into the port's record (a changed speed tells the
// layers below with notification 7, a held record keeps its speeds) and the
// medium's connect and disconnect, each with one trace line per port.
#include <gtest/gtest.h>

#include "common/format/format.h"
#include "driver/common/tests/chain_layers.h"
#include "driver/ndis/filter_status.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/control/shared_stat_info.h"
#include "driver/ndis/tests/ndis_fixture.h"

using namespace ndis_test;

// Calls the status functions directly and reads the outcome from the shared record, the captured
// trace and recording layers that keep each arrival in order. The speed test links a second layer
// under the port and looks there, while the media test looks at the ports themselves. Within a
// test, state carries over from call to call, so the steps depend on their order. The last test
// sets up a WAN adapter and checks the framing and compression fields that a refresh leaves in the
// record.
TEST(status_port_work, link_speeds_reach_the_record_and_the_layers_below)
{
    kernel_user_sharer sharer;
    std::unique_ptr<shared_stat_info> stat(shared_stat_info::create(0, &sharer));
    ASSERT_TRUE(stat);
    chain_test::record_layer port, below;
    port.link_to(&below);
    ndis::link_state ls;
    // The two speeds differ, so a swap of the receive and transmit fields would fail the checks.
    ls.rcv_link_speed = 100'000'000;
    ls.xmit_link_speed = 20'000'000;
    status_link_speeds(&port, stat.get(), ls);
    EXPECT_EQ(stat->record->link_speed_rx, 100'000'000u);
    EXPECT_EQ(stat->record->link_speed_tx, 20'000'000u);
    // A fatal check, because the next lines index the first arrival.
    ASSERT_EQ(below.arrival_count(), 1u);
    EXPECT_EQ(below.arrivals()[0].op, "notify");
    EXPECT_EQ(below.arrivals()[0].a, 7u);
    EXPECT_EQ(below.arrivals()[0].b, 0u);
    status_link_speeds(&port, stat.get(), ls);   // unchanged: no notification
    EXPECT_EQ(below.arrival_count(), 1u);
    stat->record->ignore_link_speed = 1;
    // 5 differs from the recorded 100,000,000, so only the hold can explain why neither the record
    // nor the arrival count moves.
    ls.rcv_link_speed = 5;
    status_link_speeds(&port, stat.get(), ls);   // held: kept, no notification
    EXPECT_EQ(stat->record->link_speed_rx, 100'000'000u);
    EXPECT_EQ(below.arrival_count(), 1u);
}

TEST(status_port_work, media_changes_travel_down_each_chain)
{
    ndis_driver d;
    chain_test::record_layer ports[3];
    for (auto& p : ports)
        status_media_connected(&p, nullptr);
    // Only the first port gets a second event: its arrivals are connect at index 0 and disconnect
    // at index 1.
    status_media_disconnected(&ports[0], nullptr);
    std::string t = d.trace.take();
    for (auto& p : ports) {
        EXPECT_NE(t.find(cl::format("MediaConnectState changed to connected %p\n", static_cast<void*>(&p))),
                  std::string::npos)
            << t;
        EXPECT_EQ(p.arrivals().at(0).op, "connect");
        EXPECT_EQ(p.arrivals().at(0).object, nullptr);
    }
    EXPECT_NE(t.find(cl::format("MediaConnectState changed to disconnected %p\n", static_cast<void*>(&ports[0]))),
              std::string::npos);
    EXPECT_EQ(ports[0].arrivals().at(1).op, "disconnect");
}

TEST(status_port_work, wan_link_refresh_fills_framing_and_compression)
{
    ndis_driver d;
    d.add(ethernet(ndis::medium_wan));
    kernel_user_sharer sharer;
    std::unique_ptr<shared_stat_info> stat(shared_stat_info::create(0, &sharer));
    ASSERT_TRUE(stat);
    adapter_state_refresh(adapter_list.at(0), 0x1234, stat.get());
    const stat_info& r = *stat->record;
    // Each tx value differs from its rx partner, so a mixed-up direction shows.
    EXPECT_EQ(r.tx_framing_bits, 0x20u);
    EXPECT_EQ(r.rx_framing_bits, 0x30u);
    EXPECT_EQ(r.tx_ACCM, 0xFFFFFFFFu);
    EXPECT_EQ(r.rx_ACCM, 0xA0000u);
    EXPECT_EQ(r.tx_compr_type, 1u);
    EXPECT_EQ(r.rx_compr_type, 2u);
}
