// sim_test.cpp: the simulated adapter on its own, with no filter attached:
// sends reach the wire and complete, receives reach the protocol and come
// back, and the misuse the edges catch (a second return, a list never lent,
// a second free) is counted instead of corrupting memory.
#include <gtest/gtest.h>

#include "platform/ndis/sim.h"

namespace {

ndis::adapter_description plain()
{
    ndis::adapter_description d;
    d.key_name = u"0001";
    d.net_cfg_instance_id = u"{0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    return d;
}

}  // namespace

TEST(sim_adapter, without_a_filter_frames_cross_straight)
{
    ndis::sim_adapter a(plain());
    a.record(true);
    EXPECT_FALSE(a.attached());
    const ndis::frame f(90, 0x11), g(60, 0x22);
    ASSERT_TRUE(a.protocol_send({{f, g}}, 32));
    ASSERT_TRUE(a.wire_receive({{g}, {f}}));
    EXPECT_EQ(a.wire_frames(), (std::vector<ndis::frame>{f, g}));
    EXPECT_EQ(a.protocol_frames(), (std::vector<ndis::frame>{g, f}));
    EXPECT_EQ(a.sends_completed(), 1u);
    EXPECT_EQ(a.receives_returned(), 2u);
    EXPECT_EQ(a.sends_outstanding() + a.receives_outstanding(), 0u);
    EXPECT_FALSE(a.protocol_send({{ndis::frame{}}}));   // an empty frame is refused
    EXPECT_FALSE(a.wire_receive({{}}));
}

TEST(sim_adapter, held_sends_and_returns_wait_for_their_release)
{
    ndis::sim_adapter a(plain());
    a.hold_send_completions(true);
    a.hold_protocol_returns(true);
    ASSERT_TRUE(a.protocol_send({{ndis::frame(64, 1)}}));
    ASSERT_TRUE(a.wire_receive({{ndis::frame(64, 2)}}));
    EXPECT_EQ(a.sends_outstanding(), 1u);
    EXPECT_EQ(a.receives_outstanding(), 1u);
    a.complete_held_sends();
    a.return_held();
    EXPECT_EQ(a.sends_outstanding() + a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
}

TEST(sim_adapter, misuse_is_counted_not_followed)
{
    ndis::sim_adapter a(plain());
    ndis::net_buffer_list* l = a.wire_lend({ndis::frame(64, 3)});
    a.miniport_return(l);
    EXPECT_EQ(a.edge_faults(), 0u);
    ndis::net_buffer_list* s = a.protocol_lend({ndis::frame(64, 4)});
    a.miniport_return(s);   // a send handed back as a receive
    EXPECT_EQ(a.edge_faults(), 1u);
    a.protocol_send_complete(s);
    EXPECT_EQ(a.sends_completed(), 1u);

    uint32_t misuse = ndis::misuse_count();
    ndis::net_buffer_list stray;
    ndis::free_net_buffer_list(&stray);   // never allocated from a pool
    EXPECT_EQ(ndis::misuse_count(), misuse + 1);
}
