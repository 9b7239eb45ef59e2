// ports_test.cpp: ports on the simulated Ethernet adapter: the port table
// finds the port of a frame and builds its chain on first use, ARP teaches
// the router MAC, WAN links share chains, frames pass the pass-through chain
// unchanged and every buffer list comes back once.
#include <gtest/gtest.h>

#include "common/packet/mem_block.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/bin_replies.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/control/global_settings.h"
#include "driver/control/driver_start_standin.h"
#include "driver/shaping/ts_egress.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/ndis/port_side.h"
#include "driver/shaping/ts_tcpfast.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

// Sends frames through a simulated Ethernet adapter and checks which port takes them, which chain
// is built, what reaches the wire or the protocol, and that the buffer lists come home. A test
// starts the driver, usually adds an adapter and a LAN port, and sends a first frame, since that
// is what builds the chain and opens the port. The adapter list, port table, ARP cache and global
// settings are shared, so a test that changes passthru sets it back. Deferred work needs the fake
// clock moved on and the slow jobs run. This lookup uses the first adapter, or null for a WAN
// lookup or an empty list.
ndis_client* port_of(const ndis::frame& f, bool receive, bool is_wan = false)
{
    return port_for_frame(adapter_list.empty() || is_wan ? nullptr : adapter_list.front(), f, receive, is_wan);
}

// Meant for the end of a test, once held completions and returns have been let go: a list still
// out would count as outstanding here.
void expect_clean(const ndis_test::ndis_driver& d, const ndis::sim_adapter& a)
{
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(a.receives_outstanding(), 0u);
    EXPECT_EQ(a.edge_faults(), 0u);
    EXPECT_EQ(d.misuses(), 0u);
}

}  // namespace

TEST(ports, the_first_accepted_frame_builds_the_chain_and_opens_the_port)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    // A port in the table has no chain yet; that waits for traffic.
    EXPECT_EQ(p->chain, nullptr);
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    EXPECT_EQ(p->adapter, adapter_list.front());
    EXPECT_EQ(p->info->is_port_open, 1);
    EXPECT_EQ(p->info->is_bridged, 0);   // a private address
    EXPECT_EQ(adapter_list.front()->port_count.load(), 1);
    // The chain ends at the adapter itself, so what leaves the last layer goes straight to it.
    EXPECT_EQ(p->chain->bottom(), adapter_list.front());
    const std::string t = d.trace.peek();
    EXPECT_NE(t.find("create ndis_client(LAN test) LAN "), std::string::npos) << t;
    EXPECT_NE(t.find("CONNECT_IND LAN "), std::string::npos) << t;
    EXPECT_NE(t.find("Korvalune (x64) v13.10.3004 (tw="), std::string::npos) << t;
    // The frame that caused the chain to be built is not lost: it goes through the new chain and
    // out.
    EXPECT_EQ(a.wire_frames(), std::vector<ndis::frame>{outbound({8, 8, 8, 8})});
    expect_clean(d, a);
}

TEST(ports, chain_numbers_count_up_and_are_never_reused)
{
    ports_driver d;
    ndis_client* p = lan_port();
    // No layers and no adapter: numbering needs neither.
    layer_switches none{};
    std::vector<port_chain*> chains;
    for (int i = 0; i < 3; ++i)
        chains.push_back(new port_chain(p, nullptr, p->info, none));
    const uint32_t first = chains[0]->number;
    EXPECT_EQ(chains[1]->number, first + 1);
    EXPECT_EQ(chains[2]->number, first + 2);
    // Deleting a chain from the middle leaves a gap: if the first number is n, the next chain gets
    // n + 3 and not the freed n + 1.
    delete chains[1];
    auto* later = new port_chain(p, nullptr, p->info, none);
    EXPECT_EQ(later->number, first + 3);
    // Eight bytes with the terminator: a three-digit number loses the blank.
    later->number = 123;
    std::snprintf(later->tx_prefix, sizeof later->tx_prefix, "tx %u: ", later->number);
    EXPECT_STREQ(later->tx_prefix, "tx 123:");
    EXPECT_STREQ(chains[0]->rx_prefix, ("rx " + std::to_string(first) + ": ").c_str());
    for (port_chain* c : {chains[0], chains[2], later})
        delete c;
}

TEST(ports, a_chain_without_layers_links_the_port_to_the_adapter_and_shuts_down_once)
{
    ports_driver d;
    ndis_client* p = lan_port();
    layer_switches none{};
    // This test adds no adapter, so the chain may have to be built with null at its end.
    port_chain chain(p, adapter_list.empty() ? nullptr : adapter_list.front(), p->info, none);
    // With every layer switched off, the port itself is the last layer.
    EXPECT_EQ(chain.last_layer, p);
    EXPECT_EQ(chain.serializer, nullptr);
    EXPECT_FALSE(chain.rx_window_limiting());
    EXPECT_EQ(chain.share_count(), 1u);
    // Empties the trace, so that the search below sees only what the shutdown writes.
    d.trace.take();
    chain.request_shutdown();
    chain.request_shutdown();
    const std::string t = d.trace.take();
    // The first and the last occurrence are at the same place, so the second request did not log
    // another shutdown.
    EXPECT_EQ(t.find("shutdown requested on port"), t.rfind("shutdown requested on port")) << t;
    EXPECT_NE(t.find("shutdown complete on port"), std::string::npos) << t;
    EXPECT_EQ(chain.shutdown_done, 1);
    // The port stays in the table until unload while this chain is a local object, so the port's
    // link is cleared before the chain goes.
    p->link_to(nullptr);
}

TEST(ports, wlimit_off_builds_chains_without_the_window_layer)
{
    ports_driver d;
    // A copy is changed, so the driver's own switches stay as loaded.
    layer_switches s = the_layer_switches;
    ASSERT_TRUE(s.serializer);
    EXPECT_TRUE(s.ts_wlimit);   // on when global.ini does not say
    ndis_client* p = lan_port();
    s.ts_wlimit = false;
    auto* chain = new port_chain(p, nullptr, p->info, s);
    EXPECT_EQ(chain->wlimit, nullptr);
    EXPECT_NE(chain->tcpfast, nullptr);
    EXPECT_NE(chain->analyze, nullptr);
    EXPECT_EQ(chain->egress->first_link, nullptr);   // the last layer, linked to the (absent) adapter
    // With the window layer left out, tcpfast is linked directly to egress; the other layers are
    // built as usual.
    EXPECT_EQ(chain->tcpfast->first_link, chain->egress);
    chain->request_shutdown();
    delete chain;
    // The port outlives the deleted chain, so it must not keep a link into it.
    p->link_to(nullptr);
}

TEST(ports, wan_links_differing_only_in_bytes_0_1_and_5_share_a_chain)
{
    ports_driver d;
    const uint8_t base[6] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x00};
    struct row {
        int byte;
        bool shared;
    } rows[] = {{0, true}, {1, true}, {5, true}, {2, false}, {3, false}, {4, false}};
    uint8_t pair = 0;
    for (const row& r : rows) {
        uint8_t m1[6], m2[6];
        std::memcpy(m1, base, 6);
        // Byte 3 becomes 0x10, 0x20 and so on up to 0x60, so no row can join a chain left by an
        // earlier one. The row that flips byte 3 itself compares 0x50 with 0x51, which no other
        // row uses.
        m1[3] = uint8_t(0x10 * ++pair);   // a pair of its own for each row
        std::memcpy(m2, m1, 6);
        // Flips a single bit in the byte under test; the rest of the two addresses is the same.
        m2[r.byte] ^= 0x01;
        auto* w1 = static_cast<ndis_client*>(wan_client_for_mac(nullptr, m1, nullptr));
        auto* w2 = static_cast<ndis_client*>(wan_client_for_mac(nullptr, m2, nullptr));
        EXPECT_EQ(wan_client_for_mac(nullptr, m1, nullptr), w1);   // found, not made again
        mac a1, a2;
        std::copy(m1, m1 + 6, a1.begin());
        std::copy(m2, m2 + 6, a2.begin());
        // Drops the lines about earlier rows, so the trace taken below tells of this pair alone.
        d.trace.take();
        // The first link's frame builds a chain. The second link's frame then either joins that
        // chain or builds another, so the order of these two lookups matters.
        EXPECT_EQ(port_of(ipv4_frame(own_mac, a1, {9, 9, 9, 9}, own_ip), true, true), w1);
        EXPECT_EQ(port_of(ipv4_frame(own_mac, a2, {9, 9, 9, 9}, own_ip), true, true), w2);
        ASSERT_NE(w1->chain, nullptr);
        ASSERT_NE(w2->chain, nullptr);
        EXPECT_EQ(w1->chain == w2->chain, r.shared) << r.byte;
        const std::string t = d.trace.take();
        EXPECT_EQ(t.find("added WAN client ") != std::string::npos, r.shared) << t;
        EXPECT_NE(t.find("new WAN client "), std::string::npos) << t;
        if (r.shared) {
            // One reference for each of the two ports on the chain.
            EXPECT_EQ(w1->chain->refs.load(), 2u);
        }
    }
}

TEST(ports, an_arp_reply_teaches_the_router_mac_and_two_cache_entries)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    // An IPv4 address is four bytes long, so a reply that claims five is not read for addresses.
    ASSERT_TRUE(a.wire_receive({{arp_frame(2, router_mac, router_ip, own_mac, own_ip, 5)}}));
    EXPECT_EQ(p->info->router_mac, cl::eth_adr{});   // protocol length 5: nothing learnt
    EXPECT_TRUE(arp_cache.empty());
    ASSERT_TRUE(a.wire_receive({{arp_frame(2, router_mac, router_ip, own_mac, own_ip)}}));
    cl::eth_adr expected;
    std::copy(router_mac.begin(), router_mac.end(), expected.b.begin());
    EXPECT_EQ(p->info->router_mac, expected);
    // The reply carries two complete pairs, the router's MAC with its IP and ours with our own,
    // and both are kept.
    EXPECT_EQ(arp_cache.size(), 2u);
    // The reply to us is the port's traffic: its chain exists and the frame
    // went up unchanged.
    EXPECT_NE(p->chain, nullptr);
    // Both replies reach the protocol, the malformed one too: learning from a frame does not use
    // it up.
    EXPECT_EQ(a.protocol_frames().size(), 2u);
    expect_clean(d, a);
}

TEST(ports, the_frame_table_of_a_lan_port)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    (void)a;
    ndis_client* p = lan_port();
    // This refers to the live settings, so a change made in the loop applies to the very next
    // lookup.
    global_settings& g = *the_global_settings();
    // "taken" means that the port claims the frame; otherwise it passes by without a port. The
    // router lies in the port's own subnet, yet DNS to and from it is taken, unlike traffic with
    // the neighbour 192.168.1.20. In these rows passthru 5 keeps the inbound frame from the port
    // but not the outbound one, and passthru 4 keeps the outbound one from it.
    struct row {
        const char* what;
        ndis::frame frame;
        bool receive;
        int passthru;
        bool mcast_router;
        bool taken;
    } rows[] = {
        {"own subnet", outbound({192, 168, 1, 20}), false, 0, false, false},
        {"subnet broadcast", outbound({192, 168, 1, 255}), false, 0, false, false},
        {"limited broadcast", outbound({255, 255, 255, 255}), false, 0, false, false},
        {"internet", outbound({8, 8, 8, 8}), false, 0, false, true},
        {"link-local", outbound({169, 254, 3, 3}), false, 0, false, false},
        {"multicast", outbound({224, 0, 0, 251}), false, 0, false, false},
        {"multicast with mcast_router", outbound({224, 0, 0, 251}), false, 0, true, true},
        {"ttl 1", outbound({8, 8, 8, 8}, 443, 1), false, 0, false, false},
        {"dns to the router", outbound(router_ip, 53), false, 0, false, true},
        {"dns from the router", inbound(router_ip, 53), true, 0, false, true},
        {"inbound from the internet", inbound({8, 8, 8, 8}), true, 0, false, true},
        {"inbound from 0.0.0.0", inbound({0, 0, 0, 0}), true, 0, false, false},
        {"passthru 5, inbound", inbound({8, 8, 8, 8}), true, 5, false, false},
        {"passthru 5, outbound", outbound({8, 8, 8, 8}), false, 5, false, true},
        {"passthru 4, outbound", outbound({8, 8, 8, 8}), false, 4, false, false},
        {"passthru 1", inbound({8, 8, 8, 8}), true, 1, false, false},
        {"pppoe discovery", ethernet_frame(router_mac, own_mac, 0x8863), false, 0, false, false},
    };
    for (const row& r : rows) {
        // Both settings are written for each row, so no row inherits them from the one before.
        g.passthru = r.passthru;
        g.mcast_router = r.mcast_router;
        EXPECT_EQ(port_of(r.frame, r.receive) == p, r.taken) << r.what;
    }
    g.passthru = 0;
    g.mcast_router = false;
    // Without a list of own subnets, the neighbour is not local.
    p->info->secondary_ip[0] = {};
    EXPECT_EQ(port_of(outbound({192, 168, 1, 20}), false), p);
}

TEST(ports, a_two_buffer_send_whose_second_buffer_has_no_port_completes_once)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    // One list with two fates: the first frame goes to the internet and is the port's, the second
    // goes to a neighbour in the subnet and has no port.
    const std::vector<ndis::frame> frames = {outbound({8, 8, 8, 8}), outbound({192, 168, 1, 20})};
    // Holding the completions keeps the list out long enough to be counted.
    a.hold_send_completions(true);
    ASSERT_TRUE(a.protocol_send({frames}, 100));
    EXPECT_NE(p->chain, nullptr);
    // The buffer without a port goes down first, then the chain's packet.
    EXPECT_EQ(a.wire_frames(), (std::vector<ndis::frame>{frames[1], frames[0]}));
    // The two buffers travel separately, but the protocol lent one list, and that one is what
    // stays outstanding.
    EXPECT_EQ(a.sends_outstanding(), 1u);
    a.complete_held_sends();
    // The protocol's list may be completed only after both parts are done, and then once;
    // completing it for each part would count 2 here.
    EXPECT_EQ(a.sends_completed(), 1u);
    EXPECT_EQ(a.send_completion_statuses(), std::vector<ndis::status>{ndis::status::success});
    expect_clean(d, a);
}

TEST(ports, frames_in_both_directions_pass_the_pass_through_chain_unchanged)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    lan_port();
    std::vector<ndis::frame> out, in;
    // Each frame has its own address and port, so a swapped, lost or doubled frame would show in
    // the comparisons below.
    for (uint8_t i = 1; i < 6; ++i) {
        out.push_back(outbound({8, 8, 8, i}, uint16_t(1000 + i)));
        in.push_back(inbound({8, 8, 4, i}, uint16_t(2000 + i)));
    }
    ASSERT_TRUE(a.protocol_send({out, {out[0]}}, 64));
    ASSERT_TRUE(a.wire_receive({in, {in[1]}}, 0, 64));
    // With this flag the adapter wants its list back as soon as the call returns, so the driver's
    // copying path is covered too.
    ASSERT_TRUE(a.wire_receive({{in[2]}}, ndis::receive_flags_resources));
    std::vector<ndis::frame> wire = out;
    wire.push_back(out[0]);
    std::vector<ndis::frame> up = in;
    up.push_back(in[1]);
    up.push_back(in[2]);
    EXPECT_EQ(a.wire_frames(), wire);
    EXPECT_EQ(a.protocol_frames(), up);
    // Lists are counted here, not frames: the six frames sent came in two lists, and the seven
    // received came in three.
    EXPECT_EQ(a.sends_completed(), 2u);
    EXPECT_EQ(a.receives_returned(), 3u);
    expect_clean(d, a);
}

// In low resources the miniport takes its list back when the indication
// returns: the driver copies the frame it keeps into a list of its own, which
// the protocol holds as long as it likes and whose return frees it; a buffer
// without a port goes up in a list that is freed at once.
TEST(ports, a_copied_receive_keeps_its_own_list_until_the_protocol_returns_it)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    lan_port();
    // The count before the test's own traffic; the checks below are made against it.
    const uint32_t registered = nbl_store_count();
    const ndis::frame taken = inbound({8, 8, 4, 1});
    const ndis::frame local = inbound({192, 168, 1, 20});
    a.hold_protocol_returns(true);
    ASSERT_TRUE(a.wire_receive({{taken, local}}, ndis::receive_flags_resources));
    // The order is reversed: the neighbour's frame, which has no port, goes up at once, ahead of
    // the frame that passes through the chain.
    EXPECT_EQ(a.protocol_frames(), (std::vector<ndis::frame>{local, taken}));
    // The adapter already has its list back although the protocol still holds the copy, so the two
    // lifetimes are separate.
    EXPECT_EQ(a.receives_outstanding(), 0u);
    EXPECT_EQ(a.receives_returned(), 1u);
    EXPECT_EQ(nbl_store_count(), registered + 1);   // the copy's list, held by the protocol
    a.return_held();
    EXPECT_EQ(nbl_store_count(), registered);
    a.hold_protocol_returns(false);
    ASSERT_TRUE(a.wire_receive({{taken}}, ndis::receive_flags_resources));
    // Now the protocol returns the list at once, so the copy is already gone when the indication
    // ends.
    EXPECT_EQ(nbl_store_count(), registered);
    EXPECT_EQ(a.protocol_frames(), (std::vector<ndis::frame>{local, taken, taken}));
    expect_clean(d, a);
}

TEST(ports, passthru_6_passes_the_identical_list_without_a_port)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    // Set before the first frame: with 6 the ports are bypassed, so even frames to the internet
    // build no chain.
    the_global_settings()->passthru = 6;
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8}), outbound({9, 9, 9, 9})}}));
    EXPECT_EQ(p->chain, nullptr);
    EXPECT_EQ(a.wire_frames().size(), 2u);
    the_global_settings()->passthru = 0;
    expect_clean(d, a);
}

TEST(ports, a_vlan_tag_with_priority_5_and_id_100_is_0xb064)
{
    // Declared before the driver, so it is destroyed after it.
    spy_layer spy;
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    // This frame builds the chain. It has to exist before the spy goes in, because insert_below
    // takes over the links the port has at that moment.
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    spy.insert_below(p);
    // Rows: VLAN 100 with priority 5, a priority alone (VLAN 0), no tag.
    for (const uintptr_t tag : {uintptr_t(100 << 4 | 5), uintptr_t(5), uintptr_t(0)}) {
        void* info[ndis::max_info] = {};
        info[ndis::ieee_8021q_info] = reinterpret_cast<void*>(tag);
        ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}, 0, 0, info));
    }
    // The input keeps the priority in its low bits and the VLAN number from bit 4 up. The chain's
    // tag has the priority from bit 13 up, bit 12 set and the VLAN number at the bottom: 0xA000 +
    // 0x1000 + 0x064 = 0xB064. A priority alone gives 0xB000, and an empty input stays 0 without
    // bit 12.
    EXPECT_EQ(spy.vlan_tags, (std::vector<uint16_t>{0xB064, 0xB000, 0}));
    EXPECT_EQ(spy.offload_flags.front() & 0x14, 0x14);   // bits 2 and 4 are always set on send
    // Links the port to the layer beneath again, so the later teardown does not run through the
    // spy.
    spy.remove();
    expect_clean(d, a);
}

// A NET_BUFFER whose data begin inside its current MDL goes on in a child
// list that starts at that same byte.
TEST(ports, a_child_list_starts_at_the_current_mdl_offset)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    lan_port();
    const ndis::frame taken = outbound({8, 8, 8, 8});
    ndis::frame local = outbound({192, 168, 1, 20});
    // Six bytes of something else in front of the second frame's data.
    ndis::frame padded(6, 0xEE);
    padded.insert(padded.end(), local.begin(), local.end());
    // The list is lent without being sent, which leaves time to alter its second buffer.
    ndis::net_buffer_list* l = a.protocol_lend({taken, padded});
    ndis::net_buffer* second = l->first_net_buffer->next;
    // The three fields change together: both offsets move past the six filler bytes and the length
    // shrinks by the same six, from 80 to 74, so the end of the data stays where it was.
    second->current_mdl_offset += 6;
    second->data_offset += 6;
    second->data_length -= 6;
    ndis_connection* c = adapter_list.front();
    nbl_to_chain_send(c, l, uint32_t(l->child_ref_count.load()), false, 0);
    // The buffer without a port goes first, then the chain's packet.
    EXPECT_EQ(a.wire_frames(), (std::vector<ndis::frame>{local, taken}));
    EXPECT_EQ(a.sends_outstanding(), 0u);
    EXPECT_EQ(d.misuses(), 0u);
}

TEST(ports, the_port_object_compatibility_bridging_and_release)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* ken = client_table_add("KEN!", false);
    EXPECT_EQ(ken->info->compatibility, 1);
    EXPECT_NE(d.trace.peek().find("compatibility mode activated for KEN!\n"), std::string::npos);
    ndis_client* other = client_table_add("ken!", false);
    EXPECT_EQ(other->info->compatibility, 0);   // the built-in name matches exactly

    // A public address behind a router is bridged; a private one is not.
    ndis_client* p = lan_port();
    // Bridging is decided when the port opens, so the address has to be in place before the first
    // frame.
    p->info->ip_addr.b = {203, 0, 113, 5};
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ASSERT_NE(p->chain, nullptr);
    EXPECT_EQ(p->info->is_bridged, 1);
    // A second connect on the open port changes nothing.
    p->info->is_bridged = 7;
    // The 7 written above is a value the driver would not compute, so it would be overwritten if
    // the connect did its work again.
    p->connect(nullptr);
    EXPECT_EQ(p->info->is_bridged, 7);
    p->disconnect(nullptr);
    EXPECT_EQ(p->info->is_port_open, 0);
    EXPECT_EQ(p->info->ts_state, 0);
    p->info->ip_addr.b = {192, 168, 1, 5};
    // After a disconnect the connect does its full work and decides anew, this time from a private
    // address.
    p->connect(nullptr);
    EXPECT_EQ(p->info->is_bridged, 0);

    // The last release leaves the count at 2: no second deletion can start.
    stat_info* record = p->info;
    // Noted now, because the port object will be gone when the slot is looked at again.
    const uint32_t slot = p->block->index;
    p->refs.fetch_add(1);   // the deletion must not run before the check
    {
        cl::mutex_auto g(&port_table.lock);
        // The port leaves the table under its lock before the table's reference is dropped, so no
        // lookup can find it any more.
        std::erase(port_table.ports, p);
        client_release(p);
    }
    // The reference added above is what still keeps the port alive.
    EXPECT_EQ(p->refs.load(), 1);
    {
        cl::mutex_auto g(&port_table.lock);
        client_release(p);
    }
    EXPECT_EQ(p->refs.load(), 2);
    EXPECT_NE(d.trace.peek().find("zeroed at end of chain\n"), std::string::npos);
    // The release merely schedules the deletion and the slow timer carries it out; p must not be
    // used after this.
    run_slow_jobs();
    EXPECT_NE(d.trace.peek().find("deleted ndis_client "), std::string::npos);
    // The deletion also takes the port off the adapter's count. The other ports here saw no
    // traffic and were never counted.
    EXPECT_EQ(adapter_list.front()->port_count.load(), 0);
    // The slot stays taken for 3 s, then the next port gets it.
    EXPECT_EQ(record->stat_info_used, 1);
    ndis_client* soon = client_table_add("soon", false);
    // A port added during the wait has to get another slot.
    EXPECT_NE(soon->block->index, slot);
    // One millisecond past the 3 s, so that the slot's release is due when the slow jobs run.
    d.drv.clock.advance_ms(3001);
    run_slow_jobs();
    EXPECT_EQ(record->stat_info_used, 0);
    ndis_client* later = client_table_add("later", false);
    EXPECT_EQ(later->block->index, slot);
    expect_clean(d, a);
}

TEST(ports, the_default_port_and_lookups_by_number)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    {
        cl::mutex_auto g(&port_table.lock);
        // The port is in the table but has had no traffic, and a port that is not open cannot be
        // the default. The inner scope gives the lock back before the send below.
        EXPECT_EQ(client_find_by_port(-1), nullptr);   // no open port yet
    }
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    // Held for the lookups to the end of the test. The guard is declared after the driver, so it
    // unlocks before the driver's teardown starts.
    cl::mutex_auto g(&port_table.lock);
    EXPECT_EQ(client_find_by_port(p->chain->number), p);
    EXPECT_EQ(client_find_by_port(-1), p);
    EXPECT_EQ(client_find_by_port(p->chain->number + 50), p);   // an unknown number: the default port
}

TEST(ports, a_closed_user_interface_unwatches_every_record)
{
    ports_driver d;
    ndis_client* a = lan_port();
    ndis_client* b = lan_port();
    // Two records are marked, so clearing just the first one found would not pass.
    a->info->window_opened = 1;
    b->info->window_opened = 1;
    stat_info_unwatch_all(nullptr);
    EXPECT_EQ(a->info->window_opened, 0);
    EXPECT_EQ(b->info->window_opened, 0);
}

TEST(ports, the_arp_cache_forgets_its_entries_after_eleven_minutes)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    lan_port();
    ASSERT_TRUE(a.wire_receive({{arp_frame(1, router_mac, router_ip, broadcast_mac, own_ip)}}));
    // A request leaves one entry, the sender's: it asks for the target's MAC and so cannot supply
    // it.
    ASSERT_EQ(arp_cache.size(), 1u);
    d.drv.clock.advance_ms(arp_expire_period_ms);
    run_slow_jobs();
    EXPECT_EQ(arp_cache.size(), 1u);   // not yet expired
    for (int i = 0; i < 8; ++i) {
        // The clock moves one period at a time with the slow jobs run after each, so that the
        // repeating expiry job gets its turn in each period. The test fixes that the entry
        // survives the first period and is gone after nine, not the exact one in between.
        d.drv.clock.advance_ms(arp_expire_period_ms);
        run_slow_jobs();
    }
    EXPECT_TRUE(arp_cache.empty());
}
