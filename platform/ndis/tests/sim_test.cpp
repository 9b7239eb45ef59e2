// sim_test.cpp: the simulated adapter on its own, with no filter attached:
// sends reach the wire and complete, receives reach the protocol and come
// back, and the misuse the edges catch (a second return, a list never lent,
// a second free) is counted instead of corrupting memory; buffer list pools
// and the reuse of freed lists, also across threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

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

namespace {

ndis::handle new_pool()
{
    ndis::net_buffer_list_pool_parameters p;
    p.header = {ndis::object_type_default, ndis::net_buffer_list_pool_parameters_revision_1, 16};
    p.allocate_net_buffer = true;
    p.context_size = 16;
    return ndis::allocate_net_buffer_list_pool(nullptr, p);
}

}  // namespace

// A freed list is handed out again, by any pool, as new as a list from the
// heap; a list freed twice is caught while it waits for its reuse.
TEST(buffer_list_pool, freed_lists_come_back_fresh)
{
    ndis::handle a = new_pool();
    ndis::handle b = new_pool();
    ASSERT_TRUE(a && b);
    uint8_t data[64] = {};
    ndis::mdl* m = ndis::allocate_mdl(nullptr, data, sizeof data);
    ASSERT_NE(m, nullptr);

    ndis::net_buffer_list* first = ndis::allocate_net_buffer_and_net_buffer_list(a, 16, 0, m, 0, 64);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ndis::pool_lists_in_use(a), 1u);
    first->nbl_flags = ndis::nbl_flags_is_udp;
    ndis::set_info(first, ndis::hash_value, 0x1234);
    first->context->context_data[3] = 7;
    ndis::free_net_buffer_list(first);
    EXPECT_EQ(ndis::pool_lists_in_use(a), 0u);

    uint32_t misuse = ndis::misuse_count();
    ndis::free_net_buffer_list(first);   // a second free of a kept list
    EXPECT_EQ(ndis::misuse_count(), misuse + 1);

    ndis::net_buffer_list* again = ndis::allocate_net_buffer_and_net_buffer_list(b, 8, 8, m, 4, 60);
    ASSERT_EQ(again, first);   // this thread's last freed list
    EXPECT_EQ(again->nbl_flags, 0u);
    EXPECT_EQ(ndis::info_u32(again, ndis::hash_value), 0u);
    EXPECT_EQ(again->context->context_data[3], 0);
    EXPECT_EQ(again->context->offset, 8);
    EXPECT_EQ(again->first_net_buffer->data_offset, 4u);
    EXPECT_EQ(again->first_net_buffer->data_length, 60u);
    EXPECT_EQ(ndis::get_pool_from_net_buffer_list(again), b);
    EXPECT_EQ(ndis::pool_lists_in_use(a), 0u);
    EXPECT_EQ(ndis::pool_lists_in_use(b), 1u);

    ndis::free_net_buffer_list(again);
    EXPECT_EQ(ndis::misuse_count(), misuse + 1);
    ndis::free_net_buffer_list_pool(a);
    ndis::free_net_buffer_list_pool(b);
    ndis::free_mdl(m);
}

// A pool freed with a list still out is counted and lives on until the list
// is back; a list freed twice is still caught once its pool is gone.
TEST(buffer_list_pool, a_pool_freed_early_waits_for_its_lists)
{
    ndis::handle a = new_pool();
    ASSERT_NE(a, nullptr);
    ndis::net_buffer_list* kept = ndis::allocate_net_buffer_and_net_buffer_list(a, 0, 0, nullptr, 0, 0);
    ndis::net_buffer_list* late = ndis::allocate_net_buffer_and_net_buffer_list(a, 0, 0, nullptr, 0, 0);
    ASSERT_TRUE(kept && late);
    ndis::free_net_buffer_list(kept);

    const uint32_t misuse = ndis::misuse_count();
    ndis::free_net_buffer_list_pool(a);
    EXPECT_EQ(ndis::misuse_count(), misuse + 1);
    EXPECT_EQ(ndis::pool_lists_in_use(a), 1u);
    EXPECT_EQ(ndis::get_pool_from_net_buffer_list(late), a);
    ndis::free_net_buffer_list(late);   // the pool goes with it

    ndis::free_net_buffer_list(kept);
    ndis::free_net_buffer_list(late);
    EXPECT_EQ(ndis::misuse_count(), misuse + 3);
}

// Lists (and their MDLs) allocated on one thread and freed on another, as
// the protocol's sends that a worker completes, come back to the first
// thread's allocations; each comes back fresh, and a second free of any of
// them is still caught.
TEST(buffer_list_pool, lists_freed_on_another_thread_come_back)
{
    ndis::handle pool = new_pool();
    ASSERT_NE(pool, nullptr);
    uint8_t data[64] = {};
    constexpr size_t n = 2000;   // well beyond what one thread keeps
    const uint32_t misuse = ndis::misuse_count();

    std::mutex lock;
    std::condition_variable ready;
    std::deque<ndis::net_buffer_list*> handed;
    bool done = false;
    std::thread worker([&] {
        for (;;) {
            std::unique_lock<std::mutex> g(lock);
            ready.wait(g, [&] { return done || !handed.empty(); });
            if (handed.empty())
                return;
            ndis::net_buffer_list* l = handed.front();
            handed.pop_front();
            g.unlock();
            ndis::free_mdl(l->first_net_buffer->mdl_chain);
            ndis::free_net_buffer_list(l);
        }
    });
    std::set<ndis::net_buffer_list*> first;
    for (size_t i = 0; i < n; ++i) {
        ndis::mdl* m = ndis::allocate_mdl(nullptr, data, sizeof data);
        ASSERT_NE(m, nullptr);
        ndis::net_buffer_list* l = ndis::allocate_net_buffer_and_net_buffer_list(pool, 16, 0, m, 0, 64);
        ASSERT_NE(l, nullptr);
        l->nbl_flags = ndis::nbl_flags_is_tcp;
        l->context->context_data[0] = 9;
        first.insert(l);
        std::lock_guard<std::mutex> g(lock);
        handed.push_back(l);
        ready.notify_one();
    }
    {
        std::lock_guard<std::mutex> g(lock);
        done = true;
        ready.notify_one();
    }
    worker.join();
    EXPECT_EQ(ndis::pool_lists_in_use(pool), 0u);

    // Every list freed is kept (the worker's own went to the shared ones
    // at its end), and this thread takes them all before it makes a new
    // one; a few more than were made, for lists earlier tests left.
    std::vector<ndis::net_buffer_list*> second;
    size_t reused = 0;
    for (size_t i = 0; i < first.size() + 64; ++i) {
        ndis::net_buffer_list* l = ndis::allocate_net_buffer_and_net_buffer_list(pool, 16, 0, nullptr, 0, 0);
        ASSERT_NE(l, nullptr);
        reused += first.count(l);
        EXPECT_EQ(l->nbl_flags, 0u);
        EXPECT_EQ(l->context->context_data[0], 0);
        second.push_back(l);
    }
    EXPECT_EQ(reused, first.size());
    for (ndis::net_buffer_list* l : second)
        ndis::free_net_buffer_list(l);
    EXPECT_EQ(ndis::misuse_count(), misuse);

    // Every tenth of the first lists freed once more: each is free now.
    const std::vector<ndis::net_buffer_list*> freed(first.begin(), first.end());
    size_t again = 0;
    for (size_t i = 0; i < freed.size(); i += 10, ++again)
        ndis::free_net_buffer_list(freed[i]);
    EXPECT_EQ(ndis::misuse_count(), misuse + again);
    EXPECT_EQ(ndis::pool_lists_in_use(pool), 0u);
    ndis::free_net_buffer_list_pool(pool);
    EXPECT_EQ(ndis::misuse_count(), misuse + again);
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
