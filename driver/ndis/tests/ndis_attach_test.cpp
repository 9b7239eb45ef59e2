// ndis_attach_test.cpp: simulated adapters attach to the started driver,
// traffic passes through the filter and every buffer list comes back once,
// refusals keep the boot guard clear, and unload detaches everything.
#include <gtest/gtest.h>

#include <thread>

#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/tests/ndis_fixture.h"

using namespace ndis_test;

// Binding runs inside add(), so the state, the trace and the connection can be checked right after
// it without waiting.
TEST(ndis_attach, ethernet_adapter_binds_and_runs)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    EXPECT_TRUE(a.attached());
    EXPECT_TRUE(a.running());
    std::string t = d.trace.take();
    EXPECT_NE(t.find("FilterAttach 0x"), std::string::npos) << t;
    EXPECT_NE(t.find("bind success\n"), std::string::npos) << t;
    EXPECT_NE(t.find("NDIS driver stack has 1 filters for 0x"), std::string::npos) << t;
    EXPECT_NE(t.find("   Restart Attributes (Gen): OID_GEN_MINIPORT_RESTART_ATTRIBUTES\n"), std::string::npos) << t;
    // A finished bind must leave the guard value at 0, or the next start would be skipped.
    EXPECT_EQ(start_test::get_dword(start_test::service_key, u"dont_load"), 0u);
    ASSERT_EQ(adapter_list.size(), 1u);
    ndis_connection* c = adapter_list[0];
    EXPECT_EQ(c->filter_state.load(), filter_state_running);
    EXPECT_EQ(c->info_maps[0]["MAC"], u"02:1a:2b:3c:4d:5e");
    // The vendor is the first three bytes of the MAC address.
    EXPECT_EQ(c->info_maps[0]["Vendor"], u"02:1a:2b");
    EXPECT_EQ(c->info_maps[0]["Medium"], u"Ethernet");
    // The fixture's interface index 12 is shown in hexadecimal.
    EXPECT_EQ(c->info_maps[0]["Ifindex"], u"0xc");
    EXPECT_EQ(c->info_maps[0]["MaxFrameSize"], u"1514");
    EXPECT_EQ(c->info_maps[0]["WiFi"], u"false");
    EXPECT_TRUE(c->supported_oids.count(0x00010111));
}

// Each medium is either refused with its own trace line or bound; both outcomes must leave the
// boot guard at 0.
TEST(ndis_attach, refused_media_leave_dont_load_clear)
{
    struct row {
        uint32_t medium;
        bool binds;
        std::string line;
    };
    const row rows[] = {{1, false, "   Unsupported medium: 1\n"},
                        {16, false, "   Unsupported medium: 16\n"},
                        {ndis::medium_wan, true, "bind success\n"},
                        {ndis::medium_wireless_wan, true, "      media supported: 9 0 0"}};
    for (const row& r : rows) {
        // A new driver for each row keeps the trace and the adapter of one medium out of the
        // checks of the next.
        ndis_driver d;
        ndis::sim_adapter& a = d.add(ethernet(r.medium));
        std::string t = d.trace.take();
        EXPECT_EQ(a.attached(), r.binds) << r.medium;
        EXPECT_NE(t.find(r.line), std::string::npos) << r.medium << t;
        if (!r.binds) {
            // c000000d is the invalid parameter status, which the refused attach reports.
            EXPECT_NE(t.find("bind failed c000000d\n"), std::string::npos) << t;
        }
        // A refusal is no crash: the next start must not be skipped.
        EXPECT_EQ(start_test::get_dword(start_test::service_key, u"dont_load"), 0u) << r.medium;
    }
}

// When NDIS refuses the filter's attributes, the attach has to undo itself: no connection may stay
// in adapter_list, and the status c000009a is the one the bind reports.
TEST(ndis_attach, attributes_refused_fails_the_bind)
{
    struct no_attributes : ndis::sim_faults {
        bool fail_set_attributes() override { return true; }
    };
    ndis_driver d;
    no_attributes f;
    // Set after the driver has started and cleared right after add(), so the fault hits only this
    // attach. The hook points at a local object and must not outlive it.
    ndis::set_sim_faults(&f);
    ndis::sim_adapter& a = d.add(ethernet());
    ndis::set_sim_faults(nullptr);
    EXPECT_FALSE(a.attached());
    EXPECT_TRUE(adapter_list.empty());
    std::string t = d.trace.take();
    EXPECT_NE(t.find("NdisFSetAttributes failed: c000009a\n"), std::string::npos) << t;
    EXPECT_NE(t.find("bind failed c000009a\n"), std::string::npos) << t;
    // The stack listing belongs to a bind that succeeded, so its absence shows that the attach
    // stopped earlier.
    EXPECT_EQ(t.find("NDIS driver stack"), std::string::npos) << t;
    EXPECT_EQ(start_test::get_dword(start_test::service_key, u"dont_load"), 0u);
}

// A missing pool does not fail the bind. The adapter runs and passes the traffic of others, but a
// packet of the driver's own gets no buffer list.
TEST(ndis_attach, pool_failure_leaves_an_adapter_that_allocates_nothing)
{
    struct no_pool : ndis::sim_faults {
        bool fail_pool_alloc() override { return true; }
    };
    ndis_driver d;
    no_pool f;
    ndis::set_sim_faults(&f);
    ndis::sim_adapter& a = d.add(ethernet());
    ndis::set_sim_faults(nullptr);
    EXPECT_TRUE(a.running());
    EXPECT_NE(d.trace.take().find("NdisAllocatePacketPoolEx error\n"), std::string::npos);
    ndis_connection* c = adapter_list.at(0);
    cl::transfer_block* p = cl::transfer_block_new(60, 1, 0, 0);
    p->set_fill_length(60);
    // packet_attach_nbl works for the adapter named in the packet, here the one whose pool could
    // not be made.
    p->pkt.adapter = c;
    EXPECT_EQ(packet_attach_nbl(p), nullptr);
    // The failed attach leaves the packet with its caller, who still has to release it.
    p->release();
    // Lists sent by the protocol bring their own memory, so they need nothing from the missing
    // pool.
    ASSERT_TRUE(a.protocol_send({{make_frame(60)}}));   // pass-through still works
    EXPECT_EQ(a.sends_completed(), 1u);
}

// Two adapters are added to show that the invented addresses differ: both come from the same
// scheme, and the fifth byte counts up by one.
TEST(ndis_attach, mobile_broadband_gets_made_up_mac_and_pseudo_header)
{
    ndis_driver d;
    d.add(ethernet(ndis::medium_wireless_wan));
    d.add(ethernet(ndis::medium_wireless_wan));
    ASSERT_EQ(adapter_list.size(), 2u);
    ndis_connection* first = adapter_list[0];
    ndis_connection* second = adapter_list[1];
    EXPECT_EQ(std::string(reinterpret_cast<char*>(first->mac), 4), "KvLn");
    EXPECT_EQ(first->mac[4] + 1, second->mac[4]);
    // 14 is the length of an Ethernet header, the part that is kept in the packet but not handed
    // to the raw IP medium.
    EXPECT_EQ(first->pool.raw_ip_header_len, 14u);
    EXPECT_EQ(first->info_maps[0]["Mobile Broadband"], u"true");

    // A packet carries a pseudo Ethernet header; its list starts behind it
    // and takes the header's EtherType as frame type.
    ndis::frame f = make_frame(74, 0);
    // Bytes 12 and 13 are the EtherType, here 0x86DD for IPv6.
    f[12] = 0x86, f[13] = 0xDD;
    cl::transfer_block* p = cl::transfer_block_new(74, 1, 0, 0);
    p->append(f.data(), 74);
    p->pkt.adapter = first;
    ndis::net_buffer_list* nbl = packet_attach_nbl(p);
    ASSERT_TRUE(nbl);
    // 74 bytes less the 14 of the pseudo header leave 60.
    EXPECT_EQ(nbl->first_net_buffer->data_length, 60u);
    // Index 0 of the mapping is already f[14], so the MDL itself begins behind the header rather
    // than being skipped into by an offset.
    EXPECT_EQ(static_cast<uint8_t*>(nbl->first_net_buffer->current_mdl->mapped_system_va)[0], f[14]);
    // The type is kept in network byte order: the bytes 86 DD read as a little-endian number give
    // 0xDD86.
    EXPECT_EQ(ndis::info_u32(nbl, ndis::frame_type), 0xDD86u);
    // Releasing the packet also gives up the list attached to it, as the empty store shows.
    p->release();
    EXPECT_EQ(nbl_store_count(), 0u);
}

// Sends and receives cross the filter unchanged and in order. Frames are counted singly but
// completions by list, so three frames in two lists make two completed sends.
TEST(ndis_attach, traffic_passes_and_comes_back_once)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    std::vector<std::vector<ndis::frame>> lists = {{make_frame(1514, 1)}, {make_frame(60, 2), make_frame(90, 3)}};
    ASSERT_TRUE(a.protocol_send(lists, 100));
    ASSERT_TRUE(a.wire_receive(lists));
    // With this flag the miniport takes its lists back as soon as the indication returns, so the
    // filter may not hold on to them.
    ASSERT_TRUE(a.wire_receive({{make_frame(70, 4)}}, ndis::receive_flags_resources));
    EXPECT_EQ(a.wire_frames(), (std::vector<ndis::frame>{make_frame(1514, 1), make_frame(60, 2), make_frame(90, 3)}));
    // Three frames from the two lists and one from the list with the resources flag.
    EXPECT_EQ(a.protocol_frames().size(), 4u);
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.receives_outstanding(), 0u);
    EXPECT_EQ(a.sends_completed(), 2u);
    EXPECT_EQ(a.receives_returned(), 3u);
    EXPECT_EQ(a.edge_faults(), 0u);
    EXPECT_EQ(d.misuses(), 0u);
}

// A paused filter neither forwards nor queues: sends complete at once with the paused status, and
// received lists go straight back to the miniport.
TEST(ndis_attach, paused_filter_completes_sends_with_paused)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ASSERT_TRUE(a.pause_filter());
    ASSERT_TRUE(a.protocol_send({{make_frame(100)}}));
    ASSERT_TRUE(a.wire_receive({{make_frame(100)}}));
    EXPECT_EQ(a.send_completion_statuses(), std::vector<ndis::status>{ndis::status_paused});
    EXPECT_TRUE(a.wire_frames().empty());
    EXPECT_TRUE(a.protocol_frames().empty());
    EXPECT_EQ(a.receives_outstanding(), 0u);
    ASSERT_TRUE(a.restart_filter());
    ASSERT_TRUE(a.protocol_send({{make_frame(100)}}));
    // Only the frame sent after the restart arrives, so the one sent during the pause was not kept
    // for later.
    EXPECT_EQ(a.wire_frames().size(), 1u);
}

// Unload has to deal with lists that are still out below and above the filter, and may finish only
// when they have come back.
TEST(ndis_attach, held_completions_come_back_at_unload)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    a.hold_send_completions(true);
    a.hold_protocol_returns(true);
    ASSERT_TRUE(a.protocol_send({{make_frame(200)}, {make_frame(300)}}));
    ASSERT_TRUE(a.wire_receive({{make_frame(200)}}));
    // Two sent lists wait for the miniport and one received list waits for the protocol.
    EXPECT_EQ(a.sends_outstanding(), 2u);
    EXPECT_EQ(a.receives_outstanding(), 1u);
    // Unloading with the adapter still attached makes the driver pause and detach it, which leaves
    // the two trace lines checked below.
    d.drv.unload();
    EXPECT_FALSE(a.attached());
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
    std::string t = d.trace.take();
    EXPECT_NE(t.find("FilterPause\n"), std::string::npos);
    EXPECT_NE(t.find("FilterDetach\n"), std::string::npos);
    EXPECT_EQ(start_test::get_dword(start_test::service_key, u"dont_load"), 0u);
}

TEST(ndis_attach, unload_with_traffic_in_flight_returns_every_list_once)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    // Odd threads indicate receives and even threads send. Results are ignored, because a call may
    // meet a paused or detached filter. The loop limit ends a thread even if stop comes late.
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&a, &stop, t] {
            for (int i = 0; !stop.load() && i < 20000; ++i) {
                if (t % 2)
                    a.wire_receive({{make_frame(64 + uint32_t(i % 64), uint8_t(t))}});
                else
                    a.protocol_send({{make_frame(64, uint8_t(t)), make_frame(128, uint8_t(t))}});
            }
        });
    // Pause, restart and unload run on this thread while the senders may still be busy, to catch a
    // list that is lost or returned twice at a change of state.
    ASSERT_TRUE(a.pause_filter());
    ASSERT_TRUE(a.restart_filter());
    d.drv.unload();
    // Set only after the unload, so the senders can still be calling while the filter goes away.
    stop = true;
    // The counters are final only once the threads have ended, and the threads use a and stop by
    // reference, so both must outlive them.
    for (std::thread& t : senders)
        t.join();
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
    EXPECT_EQ(d.misuses(), 0u);
}
