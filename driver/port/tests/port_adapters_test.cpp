// port_adapters_test.cpp: ports and the adapters under them: a WAN port that
// goes leaves a shared chain linked for its sibling and gives its place in
// the adapter's count back, ARP teaches only ports of its own adapter, a
// port of a gone adapter is never taken for a later one at the same address,
// frames shorter than their Ethernet header add no bytes to the counters, a
// port takes its adapter's link speeds from the attach, and packets that a
// port's serializer drops are completed and counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "driver/common/packet_entry_info.h"
#include "driver/ndis/ndis_connection.h"
#include "driver/common/serializer.h"
#include "driver/ndis/port_side.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

void remove_port(ndis_client* p)
{
    {
        cl::mutex_auto g(&port_table.lock);
        std::erase(port_table.ports, p);
        client_release(p);
    }
    run_slow_jobs();
}

ndis::adapter_description second_ethernet()
{
    ndis::adapter_description d = ethernet();
    d.key_name = u"0002";
    d.instance_name = u"Second Simulated Ethernet Adapter";
    d.net_cfg_instance_id = u"{1A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9}";
    d.mac[5] = 0x5F;
    d.if_index = 13;
    return d;
}

}  // namespace

TEST(port_adapters, a_wan_port_that_goes_leaves_the_shared_chain_to_its_sibling)
{
    ports_driver d;
    d.add(ethernet());
    ndis_connection* adapter = adapter_list.front();
    const uint8_t m1[6] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x00};
    const uint8_t m2[6] = {0x20, 0x41, 0x53, 0x59, 0x4E, 0x01};   // the same link: byte 5 differs
    auto* w1 = static_cast<ndis_client*>(wan_client_for_mac(adapter, m1, nullptr));
    auto* w2 = static_cast<ndis_client*>(wan_client_for_mac(adapter, m2, nullptr));
    const mac a1 = {m1[0], m1[1], m1[2], m1[3], m1[4], m1[5]};
    const mac a2 = {m2[0], m2[1], m2[2], m2[3], m2[4], m2[5]};
    ASSERT_EQ(port_for_frame(adapter, ipv4_frame(own_mac, a1, {9, 9, 9, 9}, own_ip), true, true), w1);
    ASSERT_EQ(port_for_frame(adapter, ipv4_frame(own_mac, a2, {9, 9, 9, 9}, own_ip), true, true), w2);
    ASSERT_NE(w1->chain, nullptr);
    ASSERT_EQ(w1->chain, w2->chain);
    port_chain* chain = w1->chain;
    EXPECT_EQ(chain->bottom(), adapter);
    EXPECT_EQ(adapter->port_count.load(), 2);

    remove_port(w1);
    // The sibling still uses the chain: it stays linked to the adapter, and
    // the sibling's frames still reach it.
    EXPECT_EQ(chain->bottom(), adapter);
    EXPECT_NE(d.trace.peek().find("kept at its adapter: another port uses it\n"), std::string::npos);
    EXPECT_EQ(adapter->port_count.load(), 1);
    EXPECT_EQ(port_for_frame(adapter, ipv4_frame(own_mac, a2, {9, 9, 9, 9}, own_ip), true, true), w2);

    port_chain_add_ref(chain);   // to look at the chain after its last port
    remove_port(w2);
    EXPECT_EQ(chain->bottom(), nullptr);   // the last port cut it
    EXPECT_EQ(adapter->port_count.load(), 0);
    port_chain_release(chain);
}

TEST(port_adapters, arp_teaches_only_ports_of_the_adapter_it_came_in_on)
{
    ports_driver d;
    ndis::sim_adapter& first = d.add(ethernet());
    ndis::sim_adapter& second = d.add(second_ethernet());
    const mac second_mac = {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
    const mac other_router = {0x02, 0x77, 0x77, 0x77, 0x77, 0x77};
    ndis_client* p = lan_port();   // of the first adapter, router 192.168.1.1
    cl::eth_adr learnt;
    std::copy(router_mac.begin(), router_mac.end(), learnt.b.begin());
    struct row {
        ndis::sim_adapter* adapter;
        mac sender, target;
        cl::eth_adr router_after;
    } rows[] = {
        {&second, other_router, second_mac, cl::eth_adr{}},   // the same router address on another adapter
        {&first, router_mac, own_mac, learnt},
        {&second, other_router, second_mac, learnt},          // after the port's chain is built too
    };
    for (const row& r : rows) {
        ASSERT_TRUE(r.adapter->wire_receive({{arp_frame(2, r.sender, router_ip, r.target, own_ip)}}));
        EXPECT_EQ(p->info->router_mac, r.router_after) << (r.adapter == &first ? "first" : "second");
    }
    EXPECT_NE(p->chain, nullptr);
}

TEST(port_adapters, a_port_of_a_gone_adapter_is_not_taken_for_one_at_the_same_address)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    ndis_client* p = lan_port();
    ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
    ndis_connection* adapter = adapter_list.front();
    ASSERT_EQ(p->adapter, adapter);
    EXPECT_EQ(p->adapter_serial, adapter->serial);
    EXPECT_EQ(port_for_frame(adapter, outbound({8, 8, 8, 8}), false, false), p);
    EXPECT_EQ(adapter->port_count.load(), 1);

    // As if the port's adapter had gone and a new one had been built at its
    // address: the pointer matches, the serial does not.
    p->adapter_serial = adapter->serial + 1000;
    EXPECT_EQ(port_for_frame(adapter, outbound({8, 8, 8, 8}), false, false), nullptr);
    remove_port(p);
    EXPECT_NE(d.trace.peek().find("deleted ndis_client "), std::string::npos);
    EXPECT_EQ(adapter->port_count.load(), 1);   // not the new adapter's place
}

TEST(port_adapters, frames_shorter_than_their_header_add_no_bytes)
{
    ports_driver d;
    ndis::sim_adapter& a = d.add(ethernet());
    the_global_settings()->global_counters = true;
    packet_counters& c = global_packet_counters;
    struct row {
        uint32_t length, counted;
    } rows[] = {{10, 0}, {13, 0}, {14, 0}, {15, 1}, {60, 46}};
    // A large send of MSS 1460.
    void* info[ndis::max_info] = {};
    info[ndis::tcp_large_send_info] = reinterpret_cast<void*>(uintptr_t(1u << 20 | 1460));
    for (const row& r : rows) {
        const uint64_t lso = c.tx_lso_bytes.load(), all = c.tx_all_bytes.load(), lists = c.tx_lso.load();
        ASSERT_TRUE(a.protocol_send({{make_frame(r.length)}}, 0, 0, info)) << r.length;
        EXPECT_EQ(c.tx_lso.load(), lists + 1) << r.length;
        EXPECT_EQ(c.tx_lso_bytes.load() - lso, r.counted) << r.length;
        EXPECT_EQ(c.tx_all_bytes.load() - all, r.counted) << r.length;
    }
    the_global_settings()->global_counters = false;
}

TEST(port_adapters, a_port_takes_its_adapter_s_link_speeds_from_the_attach)
{
    struct row {
        uint64_t rx, tx;
    } rows[] = {{100'000'000, 100'000'000}, {1'000'000'000, 20'000'000}};
    for (const row& r : rows) {
        ports_driver d;
        ndis::adapter_description described = ethernet();
        described.rcv_link_speed = r.rx;
        described.xmit_link_speed = r.tx;
        ndis::sim_adapter& a = d.add(described);
        ndis_client* p = lan_port();
        ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
        ASSERT_NE(p->chain, nullptr);
        EXPECT_EQ(p->info->link_speed_rx, r.rx);
        EXPECT_EQ(p->info->link_speed_tx, r.tx);
    }
}

// Packets that wait in a port's serializer when it stops (the port goes) are
// completed and counted as dropped; so is a packet beyond the queue's bound.
// Sent packets are completed to the protocols, received ones returned to
// the adapter, each counted on its own side.
TEST(port_adapters, packets_a_serializer_drops_are_completed_and_counted)
{
    for (const bool sent : {true, false}) {
        SCOPED_TRACE(sent ? "sent" : "received");
        ports_driver d;
        ndis::sim_adapter& a = d.add(ethernet());
        the_global_settings()->global_counters = true;
        ndis_client* p = lan_port();
        ASSERT_TRUE(a.protocol_send({{outbound({8, 8, 8, 8})}}));
        ASSERT_NE(p->chain, nullptr);
        ASSERT_NE(p->chain->serializer, nullptr);
        std::atomic<uint64_t>& drops = sent ? global_packet_counters.tx_drop_queue : global_packet_counters.rx_drop_queue;
        struct state {
            ndis::sim_adapter* adapter;
            cl::serializer* serializer;
            bool sent;
            std::atomic<uint64_t>* drops;
            uint64_t dropped_at_bound = 0;
        } s{&a, p->chain->serializer, sent, &drops};
        const uint64_t dropped = drops.load();
        const uint64_t done = sent ? a.sends_completed() : a.receives_returned();
        const size_t delivered = sent ? a.wire_frames().size() : a.protocol_frames().size();
        cl::serializer_post(
            s.serializer, cl::serializer_mode::queue_and_run,
            [](void* data, uintptr_t) {
                auto* st = static_cast<state*>(data);
                const uint64_t before = st->drops->load();
                // The serializer is busy with this item: the packets wait in
                // its queue, up to its bound.
                const std::vector<std::vector<ndis::frame>> lists(
                    cl::max_queued_packets + 3, {st->sent ? outbound({8, 8, 4, 4}) : inbound({8, 8, 4, 4})});
                EXPECT_TRUE(st->sent ? st->adapter->protocol_send(lists) : st->adapter->wire_receive(lists));
                st->dropped_at_bound = st->drops->load() - before;
                cl::serializer_shutdown(st->serializer);   // as when the port goes
            },
            &s, 0);
        EXPECT_EQ(s.dropped_at_bound, 3u);
        EXPECT_EQ(drops.load() - dropped, cl::max_queued_packets + 3);
        EXPECT_EQ((sent ? a.sends_completed() : a.receives_returned()) - done, cl::max_queued_packets + 3);
        EXPECT_EQ(sent ? a.sends_outstanding() : a.receives_outstanding(), 0u);
        // None of them went on.
        EXPECT_EQ(sent ? a.wire_frames().size() : a.protocol_frames().size(), delivered);
        the_global_settings()->global_counters = false;
    }
}
