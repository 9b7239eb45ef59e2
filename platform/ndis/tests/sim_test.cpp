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

// A pool keeps the lists its users free and hands them out again fresh; a
// list freed twice is still caught while the pool keeps it, and the pool's
// end gives its kept lists back (the leak checker sees any it would not).
TEST(buffer_list_pool, freed_lists_come_back_fresh)
{
    ndis::net_buffer_list_pool_parameters p;
    p.header = {ndis::object_type_default, ndis::net_buffer_list_pool_parameters_revision_1, 16};
    p.allocate_net_buffer = true;
    p.context_size = 16;
    ndis::handle a = ndis::allocate_net_buffer_list_pool(nullptr, p);
    ndis::handle b = ndis::allocate_net_buffer_list_pool(nullptr, p);
    ASSERT_TRUE(a && b);
    uint8_t data[64] = {};
    ndis::mdl* m = ndis::allocate_mdl(nullptr, data, sizeof data);
    ASSERT_NE(m, nullptr);

    ndis::net_buffer_list* first = ndis::allocate_net_buffer_and_net_buffer_list(a, 16, 0, m, 0, 64);
    ASSERT_NE(first, nullptr);
    first->nbl_flags = ndis::nbl_flags_is_udp;
    ndis::set_info(first, ndis::hash_value, 0x1234);
    first->context->context_data[3] = 7;
    ndis::free_net_buffer_list(first);
    EXPECT_EQ(ndis::pool_lists_in_use(a), 0u);

    uint32_t misuse = ndis::misuse_count();
    ndis::free_net_buffer_list(first);   // a second free of a kept list
    EXPECT_EQ(ndis::misuse_count(), misuse + 1);

    // Another pool does not take a's lists; a hands its own out again, as
    // new as a list from the heap.
    ndis::net_buffer_list* other = ndis::allocate_net_buffer_and_net_buffer_list(b, 0, 0, m, 8, 56);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, first);
    ndis::net_buffer_list* again = ndis::allocate_net_buffer_and_net_buffer_list(a, 8, 8, m, 4, 60);
    ASSERT_EQ(again, first);
    EXPECT_EQ(again->nbl_flags, 0u);
    EXPECT_EQ(ndis::info_u32(again, ndis::hash_value), 0u);
    EXPECT_EQ(again->context->context_data[3], 0);
    EXPECT_EQ(again->context->offset, 8);
    EXPECT_EQ(again->first_net_buffer->data_offset, 4u);
    EXPECT_EQ(again->first_net_buffer->data_length, 60u);
    EXPECT_EQ(ndis::get_pool_from_net_buffer_list(again), a);
    EXPECT_EQ(ndis::pool_lists_in_use(a), 1u);

    ndis::free_net_buffer_list(again);
    ndis::free_net_buffer_list(other);
    ndis::free_net_buffer_list_pool(a);
    ndis::free_net_buffer_list_pool(b);
    ndis::free_mdl(m);
}

// A list still out (its completion held by the miniport) is not sent again
// until it is back: sent twice, it would stand for two sends and come back
// once.
TEST(sim_adapter, a_reused_list_goes_again_only_once_back)
{
    ndis::sim_adapter a(plain());
    ndis::net_buffer_list* l = a.protocol_reusable({ndis::frame(64, 9)});
    a.hold_send_completions(true);
    EXPECT_TRUE(a.protocol_send_reusable(l));
    EXPECT_FALSE(a.protocol_send_reusable(l));
    EXPECT_EQ(a.sends_outstanding(), 1u);
    a.complete_held_sends();
    a.hold_send_completions(false);
    EXPECT_TRUE(a.protocol_send_reusable(l));
    EXPECT_EQ(a.sends_completed(), 2u);
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
    a.protocol_release(l);
}
