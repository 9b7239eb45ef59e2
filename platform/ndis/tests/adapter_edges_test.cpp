// adapter_edges_test.cpp: the miniport and protocol edges as a module meets
// them: a list completed or returned twice is caught by its mark alone (also
// when two threads race), frames of every size cross whole, a
// frame longer than the MTU is failed by the miniport, a request without a
// buffer is refused, and a detach never runs while a call is inside the
// module or lets a late completion reach it; a send the miniport kept
// completes the way it came.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ndis/adapter.h"
#include "platform/ndis/filter_driver.h"
#include "platform/ndis/sim.h"

namespace {

ndis::adapter_description sim_description(uint32_t medium = ndis::medium_802_3)
{
    ndis::adapter_description d;
    d.key_name = u"0003";
    d.net_cfg_instance_id = u"{3A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    d.medium = medium;
    d.mtu = 1500;
    return d;
}

// Frames of the length given; an 802.1Q tag when tagged.
ndis::frame frame_of(size_t length, bool tagged = false)
{
    ndis::frame f(length, 0x33);
    if (tagged && length >= 14)
        f[12] = 0x81, f[13] = 0x00;
    else if (length >= 14)
        f[12] = 0x08, f[13] = 0x00;
    return f;
}

// A filter module of the test's own: it passes sends down and keeps the
// lists the test asks it to keep; its status handler can be held inside
// until the test lets it go; its detach notes whether a call was inside.
struct test_module {
    ndis::handle filter_handle = nullptr;
    std::atomic<bool> keep_sends{false};
    std::atomic<ndis::net_buffer_list*> kept{nullptr};
    std::atomic<bool> paused{false}, inside{false}, let_go{false};
    std::atomic<bool> detached{false}, detached_with_a_call_inside{false};
    std::atomic<uint32_t> completions{0};
};
test_module* the_module = nullptr;

ndis::status module_attach(ndis::handle filter_handle, ndis::handle, ndis::filter_attach_parameters*)
{
    the_module->filter_handle = filter_handle;
    ndis::filter_attributes a;
    a.header = {ndis::object_type_filter_attributes, ndis::filter_attributes_revision_1, sizeof a};
    return ndis::f_set_attributes(filter_handle, the_module, a);
}
ndis::status module_restart(ndis::handle, ndis::filter_restart_parameters*) { return ndis::status::success; }
ndis::status module_pause(ndis::handle context, ndis::filter_pause_parameters*)
{
    static_cast<test_module*>(context)->paused = true;
    return ndis::status::success;
}
void module_detach(ndis::handle context)
{
    test_module* m = static_cast<test_module*>(context);
    m->detached_with_a_call_inside = m->inside.load();
    m->detached = true;
}
void module_send(ndis::handle context, ndis::net_buffer_list* lists, ndis::port_number, uint32_t flags)
{
    test_module* m = static_cast<test_module*>(context);
    if (m->keep_sends) {
        m->kept = lists;
        return;
    }
    ndis::f_send_net_buffer_lists(m->filter_handle, lists, 0, flags);
}
void module_send_complete(ndis::handle context, ndis::net_buffer_list* lists, uint32_t flags)
{
    test_module* m = static_cast<test_module*>(context);
    ++m->completions;
    ndis::f_send_net_buffer_lists_complete(m->filter_handle, lists, flags);
}
void module_status(ndis::handle context, ndis::status_indication*)
{
    test_module* m = static_cast<test_module*>(context);
    m->inside = true;
    // Bounded only to end a hang: the test lets the call go.
    for (int i = 0; i < 200000 && !m->let_go; ++i)
        std::this_thread::yield();
    m->inside = false;
}
void module_device_pnp(ndis::handle, ndis::net_device_pnp_event*) {}

struct registered_module {
    test_module module;
    host::driver_object driver;
    ndis::handle handle = nullptr;
    registered_module()
    {
        the_module = &module;
        ndis::filter_driver_characteristics c;
        c.header = {ndis::object_type_filter_driver_characteristics, ndis::filter_characteristics_revision_2,
                    ndis::sizeof_filter_driver_characteristics_revision_2};
        c.major_ndis_version = 6;
        c.minor_ndis_version = 30;
        c.friendly_name = u"Edge test filter";
        c.unique_name = u"{33333333-0000-0000-0000-000000000003}";
        c.service_name = u"edgetest";
        c.attach = module_attach;
        c.detach = module_detach;
        c.restart = module_restart;
        c.pause = module_pause;
        c.send_net_buffer_lists = module_send;
        c.send_net_buffer_lists_complete = module_send_complete;
        c.status_indication = module_status;
        c.device_pnp_event_notify = module_device_pnp;
        EXPECT_EQ(ndis::register_filter_driver(&driver, &driver, c, &handle), ndis::status::success);
    }
    ~registered_module()
    {
        ndis::deregister_filter_driver(handle);
        the_module = nullptr;
    }
};

template <typename Done>
bool wait_until(Done done)
{
    // Bounded only to end a hang.
    for (int i = 0; i < 2000000 && !done(); ++i)
        std::this_thread::yield();
    return done();
}

}  // namespace

TEST(adapter_edges, a_second_completion_or_return_is_caught_by_its_mark_alone)
{
    ndis::sim_adapter a(sim_description());
    ndis::net_buffer_list* sent = a.protocol_lend({frame_of(60)});
    a.protocol_send_complete(sent);
    EXPECT_EQ(a.sends_completed(), 1u);
    a.protocol_send_complete(sent);   // freed by the first: never read again
    EXPECT_EQ(a.sends_completed(), 1u);
    EXPECT_EQ(a.edge_faults(), 1u);

    ndis::net_buffer_list* received = a.wire_lend({frame_of(60)});
    a.miniport_return(received);
    EXPECT_EQ(a.receives_returned(), 1u);
    a.miniport_return(received);
    EXPECT_EQ(a.receives_returned(), 1u);
    EXPECT_EQ(a.edge_faults(), 2u);
    EXPECT_EQ(a.sends_outstanding() + a.receives_outstanding(), 0u);
}

// Two threads complete (or return) every list of a batch lent on a third:
// each list comes back once, the other attempt is a fault, whichever thread
// frees it; a list lent by one adapter is not taken back by another.
TEST(adapter_edges, lists_come_back_once_from_racing_threads_and_only_to_their_adapter)
{
    ndis::sim_adapter a(sim_description()), b(sim_description());
    constexpr uint32_t lists = 300;
    std::vector<ndis::net_buffer_list*> sends, receives;
    for (uint32_t i = 0; i < lists; ++i) {
        sends.push_back(a.protocol_lend({frame_of(60 + i % 40)}));
        receives.push_back(a.wire_lend({frame_of(60), frame_of(1600)}, i % 2 ? 512 : 0));
    }
    b.protocol_send_complete(sends.front());
    b.miniport_return(receives.front());
    EXPECT_EQ(b.edge_faults(), 2u);
    EXPECT_EQ(b.sends_completed() + b.receives_returned(), 0u);
    EXPECT_EQ(a.sends_outstanding(), lists);
    EXPECT_EQ(a.receives_outstanding(), lists);

    std::atomic<bool> go{false};
    auto give_back = [&] {
        while (!go.load())
            std::this_thread::yield();
        for (uint32_t i = 0; i < lists; ++i) {
            a.protocol_send_complete(sends[i]);
            a.miniport_return(receives[i]);
        }
    };
    std::thread one(give_back), two(give_back);
    go = true;
    one.join();
    two.join();
    EXPECT_EQ(a.sends_completed(), lists);
    EXPECT_EQ(a.receives_returned(), lists);
    EXPECT_EQ(a.edge_faults(), 2 * lists);
    EXPECT_EQ(a.sends_outstanding() + a.receives_outstanding(), 0u);
}

// Frame bytes are copied into reused blocks, or heap memory when longer
// than a block: every size crosses either edge whole, one after another,
// whole or in pieces, one frame or several to a list.
TEST(adapter_edges, frames_of_every_size_cross_intact)
{
    ndis::adapter_description d = sim_description();
    d.mtu = 9000;
    ndis::sim_adapter a(d);
    a.record(true);
    std::vector<ndis::frame> frames;
    for (size_t length : {2048u, 60u, 2049u, 1514u, 9014u, 61u})
        frames.push_back(frame_of(length));
    for (size_t i = 0; i < frames.size(); ++i)
        for (size_t j = 14; j < frames[i].size(); ++j)
            frames[i][j] = uint8_t(i * 31 + j);
    for (uint32_t piece : {0u, 100u}) {
        for (const ndis::frame& f : frames) {
            ASSERT_TRUE(a.protocol_send({{f}}, piece));
            ASSERT_TRUE(a.wire_receive({{f}}, 0, piece));
        }
        ASSERT_TRUE(a.protocol_send({frames}, piece));
        ASSERT_TRUE(a.wire_receive({frames}, 0, piece));
    }
    std::vector<ndis::frame> expected;
    for (int round = 0; round < 2; ++round)
        for (int twice = 0; twice < 2; ++twice)
            expected.insert(expected.end(), frames.begin(), frames.end());
    EXPECT_EQ(a.wire_frames(), expected);
    EXPECT_EQ(a.protocol_frames(), expected);
    EXPECT_EQ(a.sends_outstanding() + a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
}

TEST(adapter_edges, frames_longer_than_the_mtu_are_failed_by_the_miniport)
{
    struct row {
        uint32_t medium;
        size_t length;
        bool tagged;
        bool sent;
    };
    const row rows[] = {
        {ndis::medium_802_3, 1514, false, true},        // a full frame
        {ndis::medium_802_3, 1515, false, false},       // one byte over
        {ndis::medium_802_3, 1518, true, true},         // tagged: four bytes more
        {ndis::medium_802_3, 1519, true, false},
        {ndis::medium_wireless_wan, 1500, false, true},   // raw IP: the packet alone
        {ndis::medium_wireless_wan, 1501, false, false},
    };
    for (const row& r : rows) {
        ndis::sim_adapter a(sim_description(r.medium));
        a.record(true);
        a.protocol_send({{frame_of(r.length, r.tagged)}});
        EXPECT_EQ(a.wire_frames().size(), r.sent ? 1u : 0u) << r.length;
        EXPECT_EQ(a.sends_refused_oversize(), r.sent ? 0u : 1u) << r.length;
        ASSERT_EQ(a.send_completion_statuses().size(), 1u) << r.length;
        EXPECT_EQ(a.send_completion_statuses()[0], r.sent ? ndis::status::success : ndis::status_invalid_length)
            << r.length;
        EXPECT_EQ(a.sends_outstanding(), 0u);
        EXPECT_EQ(a.edge_faults(), 0u);
    }
    // A large send carries more than the MTU; the miniport cuts it itself.
    ndis::sim_adapter a(sim_description());
    void* info[ndis::max_info] = {};
    info[ndis::tcp_large_send_info] = reinterpret_cast<void*>(uintptr_t(1460));
    a.record(true);
    a.protocol_send({{frame_of(9000)}}, 0, 0, info);
    EXPECT_EQ(a.wire_frames().size(), 1u);
}

TEST(adapter_edges, a_request_without_a_buffer_is_answered_invalid_length)
{
    struct row {
        uint32_t medium, oid;
        ndis::request_type type;
        uint32_t length, needed;
    };
    const row rows[] = {
        {ndis::medium_802_3, 0x00010111, ndis::request_query_information, 4, 4},
        {ndis::medium_802_3, 0x00010101, ndis::request_query_information, 4096, 24},
        {ndis::medium_802_3, 0x0001010E, ndis::request_set_information, 4, 4},
        {ndis::medium_802_3, 0x00010111, ndis::request_query_information, 0, 4},
        {ndis::medium_wan, 0x04010109, ndis::request_query_information, 48, 48},
        {ndis::medium_wan, 0x0401020C, ndis::request_query_information, 112, 112},
    };
    for (const row& r : rows) {
        ndis::sim_adapter a(sim_description(r.medium));
        ndis::oid_request q;
        q.request_type = r.type;
        q.oid = r.oid;
        q.information_buffer = nullptr;
        q.information_buffer_length = r.length;
        EXPECT_EQ(a.protocol_oid(&q), ndis::status_invalid_length) << std::hex << r.oid;
        EXPECT_EQ(q.bytes_needed, r.needed) << std::hex << r.oid;
        EXPECT_EQ(q.bytes_written, 0u) << std::hex << r.oid;
    }
}

TEST(adapter_edges, detach_waits_for_the_calls_inside_the_module)
{
    registered_module r;
    ndis::sim_adapter a(sim_description());
    ASSERT_TRUE(a.running());
    test_module& m = r.module;
    // The module keeps one send, so that the detach waits for it.
    m.keep_sends = true;
    ASSERT_TRUE(a.protocol_send({{frame_of(60)}}));
    ASSERT_NE(m.kept.load(), nullptr);
    a.record(true);
    std::thread detach([&a] { a.detach_filter(); });
    ASSERT_TRUE(wait_until([&m] { return m.paused.load(); }));
    // A status indication enters the paused module and stays inside.
    std::thread indication([&a] { a.wire_status(0x40010000, nullptr, 0); });
    ASSERT_TRUE(wait_until([&m] { return m.inside.load(); }));
    // The kept send comes back: the detach goes on as far as it may.
    ndis::f_send_net_buffer_lists_complete(m.filter_handle, m.kept.load(), 0);
    // Once no new call enters the module, its device events reach the
    // adapter's own log instead.
    ASSERT_TRUE(wait_until([&a] {
        a.device_pnp(7);
        return !a.device_pnp_events().empty();
    }));
    m.let_go = true;
    indication.join();
    detach.join();
    EXPECT_TRUE(m.detached);
    EXPECT_FALSE(m.detached_with_a_call_inside);
    EXPECT_EQ(a.sends_completed(), 1u);
    EXPECT_EQ(a.edge_faults(), 0u);
}

TEST(adapter_edges, a_late_completion_never_reaches_a_detached_module)
{
    registered_module r;
    ndis::sim_adapter a(sim_description());
    ASSERT_TRUE(a.running());
    test_module& m = r.module;
    // Sends the miniport holds go back through the module before it goes.
    a.hold_send_completions(true);
    ASSERT_TRUE(a.protocol_send({{frame_of(60)}}));
    a.detach_filter();
    EXPECT_TRUE(m.detached);
    EXPECT_EQ(m.completions.load(), 1u);
    EXPECT_EQ(a.sends_completed(), 1u);
    // A completion that comes through the detached module's handle later
    // still finds the adapter (the module's record is kept, not freed) and
    // goes to the protocol; the module is not called.
    ndis::net_buffer_list* late = a.protocol_lend({frame_of(60)});
    ndis::f_send_net_buffer_lists_complete(m.filter_handle, late, 0);
    EXPECT_EQ(a.sends_completed(), 2u);
    EXPECT_EQ(m.completions.load(), 1u);
    // Once more: the list is not the protocol's any more, and is not read.
    ndis::f_send_net_buffer_lists_complete(m.filter_handle, late, 0);
    EXPECT_EQ(a.sends_completed(), 2u);
    EXPECT_EQ(a.edge_faults(), 1u);
}

TEST(adapter_edges, a_send_the_wire_kept_completes_the_way_it_came)
{
    ndis::sim_adapter a(sim_description());
    // The miniport keeps a send the protocol gave it past any module ...
    a.hold_send_completions(true);
    ASSERT_TRUE(a.protocol_send({{frame_of(60)}}));
    // ... a module attaches, and a send comes through it.
    registered_module r;
    ASSERT_TRUE(a.running());
    test_module& m = r.module;
    ASSERT_TRUE(a.protocol_send({{frame_of(60)}}));
    EXPECT_EQ(a.sends_outstanding(), 2u);
    // The first goes straight back to the protocol, the second through the
    // module: a completion follows where the list came from, not which
    // module is attached when it ends.
    a.complete_held_sends();
    EXPECT_EQ(m.completions.load(), 1u);
    EXPECT_EQ(a.sends_completed(), 2u);
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
}
