// nbl_store_test.cpp: the driver's own buffer lists and the way back of the
// lists NDIS lent it, played through a simulated adapter: an original goes
// back once whatever order its packets and clone finish in, own lists are
// registered and checked, batches join and flush, leaks are reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/format/format.h"
#include "common/timer/passive_timer.h"
#include "driver/control/driver_statics.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/control/global_settings.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/tests/ndis_fixture.h"

using namespace ndis_test;

namespace {

// A packet over one NET_BUFFER of a lent list, holding one reference on it.
cl::transfer_block* packet_of(ndis_connection* c, ndis::net_buffer_list* original, ndis::net_buffer* nb,
                              bool is_send)
{
    // No bytes of its own, just one span: the packet points into the lent list's memory, so the
    // original has to stay with the driver until the packet is released.
    cl::transfer_block* p = cl::transfer_block_new(0, 1, 0, 0);
    p->spans()[0] = {static_cast<uint8_t*>(nb->current_mdl->mapped_system_va) + nb->current_mdl_offset,
                     nb->data_length};
    p->set_length(nb->data_length);
    // Ties the packet to the original: its release gives up one child reference. This function
    // does not take that reference, so the caller must raise child_ref_count first.
    p->pkt.received_nbl = original;
    // The count at which the original goes home. Zero fits a list that arrived without child
    // references; a test for another count overwrites it.
    p->pkt.base_count = 0;
    p->pkt.filter_handle = c->filter_handle;
    p->pkt.adapter = c;
    p->pkt.source_nb = nb;
    // The flag chooses the way back: the original of a sent packet is completed to the protocol,
    // that of a received one is returned to the miniport.
    p->pkt.flags = is_send ? tb_send : 0;
    return p;
}

// A packet of the driver's own data.
cl::transfer_block* own_packet(ndis_connection* c, const ndis::frame& f, bool is_send)
{
    // Sets no received_nbl, so releasing this packet gives no lent list back.
    cl::transfer_block* p = cl::transfer_block_new(uint32_t(f.size()), 1, 0, 0);
    p->append(f.data(), uint32_t(f.size()));
    p->pkt.filter_handle = c->filter_handle;
    p->pkt.adapter = c;
    p->pkt.flags = is_send ? tb_send : 0;
    return p;
}

// A single-buffer clone of one NET_BUFFER of an original, registered as the
// packet entry registers it.
ndis::net_buffer_list* clone_of(ndis_connection* c, ndis::net_buffer_list* original, ndis::net_buffer* nb)
{
    // The clone describes the same memory as the original's buffer through the same MDL, so the
    // original must not go back before the clone completes. The context space is there for the
    // markers set below.
    ndis::net_buffer_list* clone = ndis::allocate_net_buffer_and_net_buffer_list(
        c->pool.pool_handle, nbl_context_size, 0, nb->current_mdl, nb->current_mdl_offset, nb->data_length);
    // With the parent the completion can find the original whose reference the clone holds; the
    // source handle marks the list as one this filter sent.
    clone->parent_net_buffer_list = original;
    clone->source_handle = c->filter_handle;
    uint8_t payload[8] = {};
    nbl_set_markers(clone, nbl_marker_clone, payload);
    // Held to the end of the function, so the history record and the registration happen as one
    // step for other users of the store.
    nbl_store_locked g;
    nbl_store_history_write({clone, original, 0, 1, 0, 0});
    nbl_store_add(clone);
    return clone;
}

}  // namespace

TEST(nbl_store, three_buffer_original_goes_back_once_in_every_order)
{
    // next_permutation walks on from the current order and stops after the last, so the array must
    // start sorted for all six orders to be played.
    std::array<int, 3> order = {0, 1, 2};
    do {
        // A new driver and adapter for each order, so the counters checked below start at zero.
        ndis_driver d;
        ndis::sim_adapter& a = d.add(ethernet());
        ndis_connection* c = adapter_list.at(0);
        ndis::net_buffer_list* original = a.protocol_lend({make_frame(100, 1), make_frame(200, 2), make_frame(300, 3)});
        ndis::net_buffer* nb1 = original->first_net_buffer;
        // One reference for each of the three holders, the two packets and the clone, taken before
        // any of them exists. With a base count of 0 the original goes back when the third is
        // given up.
        original->child_ref_count += 3;
        cl::transfer_block* p1 = packet_of(c, original, nb1, true);
        cl::transfer_block* p2 = packet_of(c, original, nb1->next, true);
        ndis::net_buffer_list* clone = clone_of(c, original, nb1->next->next);
        // Must come before the send; otherwise the clone would complete at once and could not take
        // its place in the order under test.
        a.hold_send_completions(true);
        ndis::f_send_net_buffer_lists(c->filter_handle, clone, 0, 0);
        // Only the clone is sent. The two packets are just held and released.
        ASSERT_EQ(a.wire_frames().size(), 1u);
        for (size_t step = 0; step < 3; ++step) {
            // Looked at before each step, so after 0, 1 and 2 of the three holders have finished:
            // the original must still be out.
            EXPECT_EQ(a.sends_completed(), 0u) << "order " << order[0] << order[1] << order[2];
            switch (order[step]) {
            case 0: p1->release(); break;
            case 1: p2->release(); break;
            default: a.complete_held_sends(); break;
            }
        }
        // Exactly one: the clone's own completion must stay inside the driver and not be counted
        // as a completion to the protocol.
        EXPECT_EQ(a.sends_completed(), 1u);
        EXPECT_EQ(a.sends_outstanding(), 0u);
        EXPECT_EQ(a.edge_faults(), 0u);
        EXPECT_EQ(nbl_store_count(), 0u);
        EXPECT_EQ(d.errors.peek(), "");
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(nbl_store, original_goes_back_at_its_base_count)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_connection* c = adapter_list.at(0);
    ndis::net_buffer_list* original = a.wire_lend({make_frame(80)});
    original->child_ref_count = 2;   // the count it arrived with
    // The packet's own reference takes the count from 2 to 3. Its release brings it back to 2,
    // which equals base_count, and the list is returned. Waiting for 0 would keep it for ever.
    original->child_ref_count += 1;
    cl::transfer_block* p = packet_of(c, original, original->first_net_buffer, false);
    p->pkt.base_count = 2;
    EXPECT_EQ(a.receives_returned(), 0u);
    p->release();
    EXPECT_EQ(a.receives_returned(), 1u);
    EXPECT_EQ(original == nullptr, false);
    EXPECT_EQ(a.edge_faults(), 0u);
}

TEST(nbl_store, own_list_for_a_packet_is_registered_marked_and_reused)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_connection* c = adapter_list.at(0);
    cl::transfer_block* p = own_packet(c, make_frame(120, 7), true);
    // Priority 5 in bits 13 to 15, bit 12 set, VLAN 100 in the low 12 bits: 0xB064 in all.
    p->pkt.vlan_tag = 0x1000 | (5 << 13) | 100;
    uint64_t before = nbl_store_history_index();
    ndis::net_buffer_list* nbl = nbl_store_alloc_nbl(c->pool, p, nullptr);
    ASSERT_TRUE(nbl);
    // The packet must carry its list before the second request, which has to hand back this one
    // and write no further history.
    p->pkt.own_nbl = nbl;
    EXPECT_EQ(nbl_store_history_index(), before + 1);
    EXPECT_EQ(nbl_store_alloc_nbl(c->pool, p, nullptr), nbl);   // the same list, no new entry
    EXPECT_EQ(nbl_store_history_index(), before + 1);
    EXPECT_EQ(nbl_store_count(), 1u);
    uint16_t marker = 0;
    EXPECT_TRUE(nbl_has_markers(nbl, &marker));
    EXPECT_EQ(marker, nbl_marker_packet);
    EXPECT_EQ(nbl->source_handle, c->filter_handle);
    // NDIS keeps the priority in the low bits and the VLAN from bit 4 up: (100 << 4) | 5 = 1605.
    // Bit 12 of the tag does not appear in the result.
    EXPECT_EQ(ndis::info_u32(nbl, ndis::ieee_8021q_info), (100u << 4) | 5u);
    EXPECT_EQ(nbl->first_net_buffer->data_length, 120u);
    // Sent and completed: the completion frees the list and the packet.
    ndis::f_send_net_buffer_lists(c->filter_handle, nbl, 0, 0);
    // The frame is built anew for the comparison, because the packet and its list are already gone
    // here.
    EXPECT_EQ(a.wire_frames().back(), make_frame(120, 7));
    EXPECT_EQ(nbl_store_count(), 0u);
    EXPECT_EQ(d.errors.peek(), "");
}

TEST(nbl_store, failed_allocations_free_what_they_made)
{
    struct fail_mdl : ndis::sim_faults {
        int n = 0;
        // Lets the first MDL through and fails the second, so that there is a half-built chain to
        // take down.
        bool fail_mdl_alloc() override { return ++n == 2; }
    };
    struct fail_nbl : ndis::sim_faults {
        // Here both MDLs succeed and the list itself fails, so the complete chain has to be freed.
        bool fail_nbl_alloc() override { return true; }
    };
    ndis_driver d;
    d.add(ethernet());
    ndis_connection* c = adapter_list.at(0);
    // Two spans, each needing an MDL; that is what makes a failure at the second one possible.
    cl::transfer_block* p = cl::transfer_block_new(0, 2, 0, 0);
    uint8_t a[10] = {}, b[20] = {};
    p->spans()[0] = {a, 10};
    p->spans()[1] = {b, 20};
    p->set_length(30);
    p->pkt.adapter = c;
    fail_mdl m;
    ndis::set_sim_faults(&m);
    EXPECT_EQ(nbl_store_alloc_nbl(c->pool, p, nullptr), nullptr);
    fail_nbl n;
    ndis::set_sim_faults(&n);
    uint64_t before = nbl_store_history_index();
    EXPECT_EQ(nbl_store_alloc_nbl(c->pool, p, nullptr), nullptr);
    EXPECT_EQ(nbl_store_history_index(), before + 1);   // the failed alloc is in the history
    // The simulation holds a pointer to n, which is destroyed before d. Without this reset the
    // driver's teardown would run with a dangling pointer.
    ndis::set_sim_faults(nullptr);
    EXPECT_EQ(nbl_store_count(), 0u);
    // The packet must not keep a pointer to the freed chain, since its release follows.
    EXPECT_EQ(p->pkt.mdl_chain, nullptr);
    p->release();
}

TEST(nbl_store, double_free_writes_the_backlog_newest_first)
{
    ndis_driver d;
    d.add(ethernet());
    ndis_connection* c = adapter_list.at(0);
    cl::transfer_block* p = own_packet(c, make_frame(60), true);
    ndis::net_buffer_list* nbl = packet_attach_nbl(p);
    ASSERT_TRUE(nbl);
    // Only the address is kept. The list is freed below, so id may be compared and printed but not
    // followed.
    const void* id = nbl;
    p->release();   // the release hook frees it (reason 1)
    {
        // Record, removal and backlog run under one lock, so no other history entry can come
        // between them.
        nbl_store_locked g;
        nbl_store_history_write({id, nullptr, 2, 2, 0, 0});
        // The removal fails because the release already took the list out. The backlog then starts
        // at the free with flags 0x1: the record just written with 2 is not part of the expected
        // text.
        if (!nbl_store_remove(id, 2))
            nbl_store_reverse_backlog(id, 1);
    }
    std::string e = d.errors.take();
    std::string p_text = cl::format("%p", id);
    // This list's own free and allocation lead; earlier lists at the same
    // address (freed lists are reused, also by other adapters' pools) may
    // follow, older still.
    const std::string newest = "nbl_store: double free for " + p_text + ", flags=0x2\nreverse backlog for " +
                               p_text + ":\n  free, flags=0x1\n  alloc, accepted=1 lr=0 org_nbl=0\n";
    // Compares only the start, as older entries for the same address may follow.
    EXPECT_EQ(e.substr(0, newest.size()), newest);
}

TEST(nbl_store, history_index_wraps_after_65536_writes)
{
    uint64_t start = nbl_store_history_index();
    {
        // Held across the whole loop: a single write from elsewhere would move the index on and
        // spoil the count.
        nbl_store_locked g;
        for (uint32_t i = 0; i < nbl_history_size; ++i)
            nbl_store_history_write({nullptr, nullptr, 0, 0, 0, 0});
    }
    // The index counts modulo nbl_history_size, so a full round ends where it began, wherever that
    // was.
    EXPECT_EQ(nbl_store_history_index(), start);
}

TEST(nbl_store, small_context_with_our_handle_is_left_alone)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_connection* c = adapter_list.at(0);
    // A list lent by the protocol lacks the context space of the driver's own lists, so the handle
    // set below is all that speaks for it being one of them.
    ndis::net_buffer_list* l = a.protocol_lend({make_frame(64)});
    l->source_handle = c->filter_handle;   // claims to be ours, has no context
    FilterSendNetBufferListsComplete(c, l, 0);
    // Neither passed up nor freed: the list stays out, and the simulation sees no misuse.
    EXPECT_EQ(a.sends_completed(), 0u);
    EXPECT_EQ(d.misuses(), 0u);
    // Without the handle it counts as a foreign list and is passed up, which also gives it back
    // before the driver ends.
    l->source_handle = nullptr;
    FilterSendNetBufferListsComplete(c, l, 0);
    EXPECT_EQ(a.sends_completed(), 1u);
}

TEST(nbl_store, delayed_completions_join_and_flush)
{
    // Switched on before the adapter attaches or after it: either way the
    // flush job is there and the last completion does not stay out.
    for (const bool on_at_attach : {true, false}) {
        ndis_driver d;
        ASSERT_TRUE(the_global_settings());
        // Set before the adapter attaches, so the two rounds differ only in what the attach sees;
        // after it the switch is on in both.
        the_global_settings()->delay_ndis_completions = on_at_attach;
        ndis::sim_adapter& a = d.add(ethernet());
        the_global_settings()->delay_ndis_completions = true;
        ASSERT_TRUE(a.protocol_send({{make_frame(64)}}));
        EXPECT_EQ(a.sends_completed(), 0u) << on_at_attach;   // waits in the batch
        ASSERT_TRUE(a.protocol_send({{make_frame(64)}}));
        EXPECT_EQ(a.sends_completed(), 2u) << on_at_attach;   // the second flushes both
        // The third completion finds an empty batch and waits like the first. No further send will
        // push it out, so only the job can.
        ASSERT_TRUE(a.protocol_send({{make_frame(64)}}));
        EXPECT_EQ(a.sends_completed(), 2u) << on_at_attach;
        EXPECT_NE(adapter_list.at(0)->completion_job.load(), nullptr) << on_at_attach;
        // The flush job runs every 25 ms: within a few of its periods the
        // last completion has gone back.
        for (int i = 0; i < 8 && a.sends_completed() < 3; ++i) {
            d.drv.clock.advance_ms(25);
            fast_timer()->shutdown(0);
        }
        EXPECT_EQ(a.sends_completed(), 3u) << on_at_attach;
        the_global_settings()->delay_ndis_completions = false;
    }
}

TEST(nbl_store, unload_reports_lists_not_freed)
{
    ndis_driver d;
    d.add(ethernet());
    ndis_connection* c = adapter_list.at(0);
    // Static, so the memory the MDLs describe outlives every list.
    static uint8_t data[60];
    std::vector<ndis::net_buffer_list*> held;
    for (int i = 0; i < 3; ++i) {
        ndis::mdl* m = ndis::allocate_mdl(c->filter_handle, data, sizeof data);
        held.push_back(ndis::allocate_net_buffer_and_net_buffer_list(c->pool.pool_handle, nbl_context_size, 0, m, 0,
                                                                     sizeof data));
        // Taken anew in each pass and released at its end, so the allocations run outside the
        // lock.
        nbl_store_locked g;
        nbl_store_add(held.back());
    }
    // Unloaded by hand, so that the report can be read while d still exists.
    d.drv.unload();
    EXPECT_NE(d.errors.take().find("nbl_store: 3 packets not freed\n"), std::string::npos);
    // The report frees nothing; the test gives the lists back itself.
    for (ndis::net_buffer_list* l : held) {
        {
            nbl_store_locked g;
            // Leaves the store before the memory is freed, so the store at no time holds a pointer
            // to a freed list.
            nbl_store_remove(l, 2);
        }
        // The MDL is reached through the list, so it has to be freed first.
        ndis::free_mdl(l->first_net_buffer->mdl_chain);
        ndis::free_net_buffer_list(l);
    }
    EXPECT_EQ(nbl_store_count(), 0u);
}

TEST(nbl_store, out_of_band_information_follows_the_source)
{
    ndis_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_connection* c = adapter_list.at(0);
    for (bool is_send : {true, false}) {
        ndis::net_buffer_list* source = a.protocol_lend({make_frame(60)});
        source->nbl_flags = ndis::nbl_flags_is_ipv4;
        // Each slot gets a value of its own, 0x100 plus its index, so a value copied into the
        // wrong slot shows.
        for (uint32_t i = 0; i < ndis::max_info; ++i)
            ndis::set_info(source, i, 0x100 + i);
        the_global_settings()->oob_bits = 0xFFFFFFFF & ~(1u << 8);   // all but the hash value
        cl::transfer_block* p = own_packet(c, make_frame(60), is_send);
        ndis::net_buffer_list* nbl = nbl_store_alloc_nbl(c->pool, p, source);
        ASSERT_TRUE(nbl);
        p->pkt.own_nbl = nbl;
        EXPECT_EQ(nbl->nbl_flags & ndis::nbl_flags_is_ipv4, ndis::nbl_flags_is_ipv4);
        struct row {
            uint32_t index;
            bool copied;
        };
        // The interface index and the hash info are copied on receive only. The hash value is left
        // out because its bit is clear; the frame type and the cancel ID are not copied in either
        // direction.
        const row rows[] = {{ndis::tcp_ip_checksum_info, true},
                            {ndis::tcp_large_send_info, true},
                            {ndis::original_interface_if_index, !is_send},
                            {ndis::hash_info, !is_send},
                            {ndis::hash_value, false},
                            {ndis::ipsec_offload_v1_info, true},
                            {ndis::filtering_info, true},
                            {ndis::frame_type, false},
                            {ndis::cancel_id, false}};
        // A slot that is not copied must read 0 in the new list.
        for (const row& r : rows)
            EXPECT_EQ(ndis::info_u32(nbl, r.index), r.copied ? 0x100 + r.index : 0u)
                << r.index << (is_send ? " send" : " receive");
        // The source only served as a model for the new list and is not the packet's received_nbl,
        // so this release does not send it back. The next line does, in both directions, as it was
        // lent by the protocol each time.
        p->release();
        a.protocol_send_complete(source);
    }
    the_global_settings()->oob_bits = 0xFFFFFFFF;
    EXPECT_EQ(nbl_store_count(), 0u);
}
