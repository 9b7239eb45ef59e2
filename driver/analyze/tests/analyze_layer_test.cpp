// analyze_layer_test.cpp: the analysis layer's packet path: sequence
// numbers, segment accounting of offloaded packets, the gate of a
// disconnected port and of an exhausted budget, protocol counters, ARP
// learning, unknown EtherTypes and fragments.
#include "driver/analyze/tests/analyze_fixture.h"

namespace analyze_test {
namespace {

using namespace packet_test;

// Runs frames through the analysis layer and checks what it records and what it lets through. Some
// tests call analyze_packet directly, read the information attached to the block and release the
// block themselves; others use send and receive and look at what reached the sink layer. Direction
// 0 is sending and 1 is receiving, and the same number indexes the counters. A result of 0 means
// the packet was analyzed, 1 that a disconnected port passed it uncounted. The layer is new for
// each test, but the budget table is shared.
class analyze_layer : public analyze_fixture {};

TEST_F(analyze_layer, numbers_packets_from_zero_and_again_after_a_disconnect)
{
    connect();
    const bytes f = udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 53);
    // Two blocks from one frame, since the sequence number is kept in the block's own information.
    cl::transfer_block* a = make_block(f);
    cl::transfer_block* b = make_block(f);
    EXPECT_EQ(layer.analyze_packet(a, 0), 0);
    EXPECT_EQ(layer.analyze_packet(b, 0), 0);
    EXPECT_EQ(ts_info_of(a)->seq, 0u);
    EXPECT_EQ(ts_info_of(b)->seq, 1u);
    EXPECT_EQ(ts_info_of(a)->ping_kind(), ping_kind_none);
    EXPECT_TRUE(ts_info_of(a)->flags & tsf_ordinary);
    EXPECT_TRUE(ts_info_of(a)->flags & tsf_ip_valid);
    a->release();
    b->release();
    // Numbering belongs to one connected period: after a disconnect and a new connect the next
    // packet is 0 again, not 2.
    layer.disconnect(nullptr);
    connect();
    cl::transfer_block* c = make_block(f);
    layer.analyze_packet(c, 0);
    EXPECT_EQ(ts_info_of(c)->seq, 0u);
    c->release();
}

TEST_F(analyze_layer, segment_accounting_of_offloaded_sends_and_coalesced_receives)
{
    struct row {
        const char* what;
        int dir;
        // The 52 bytes are 20 of IPv4 and 32 of TCP header, and each segment on the wire repeats
        // them. With an MSS of 1448, 63988 payload bytes make 45 segments, and 63988 + 45 * 52
        // gives 66328. In the coalesced row two segments make 2896 + 2 * 52 = 3000, and the
        // duplicate ACK adds one more bare header of 52. Without an MSS a large send counts as a
        // single segment.
        size_t payload;     // TCP payload bytes (IP length = payload + 52)
        uint8_t offload;
        uint16_t mss;
        uint8_t coalesced, dup_acks;
        uint32_t seg_count, seg_size, wire_total;
    };
    const row rows[] = {
        {"lso two segments", 0, 2896, offload_lso, 1448, 0, 0, 2, 1500, 3000},
        {"lso 64040 bytes", 0, 63988, offload_lso, 1448, 0, 0, 45, 1500, 66328},
        {"no offload", 0, 1000, 0, 0, 0, 0, 1, 1052, 1052},
        {"lso without mss", 0, 2896, offload_lso, 0, 0, 0, 1, 2948, 2948},
        {"coalesced receive", 1, 2896, offload_coalesced, 0, 2, 1, 2, 1500, 3052},
        {"one coalesced segment", 1, 1000, offload_coalesced, 0, 1, 0, 1, 1052, 1052},
    };
    connect();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        bytes f = tcp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 443, 0x10, r.payload);
        // Options: 12 bytes of NOPs make a 32-byte TCP header (52 with IP).
        bytes t = tcp_header(5000, 443, 1, 1, 0x10, 100, bytes(12, 1));
        t.resize(t.size() + r.payload, 'x');
        f = ethernet(0x0800, ipv4(6, t, {192, 168, 1, 10}, {1, 2, 3, 4}));
        cl::transfer_block* b = make_block(f);
        ts_info* info = ts_info_of(b);
        // 14 bytes of Ethernet, 20 of IPv4 and 32 of TCP header. The expected sizes in the table
        // hold only for this header length.
        ASSERT_EQ(info->header_bytes(), 66u);
        info->entry.offload_flags = uint8_t(r.offload | offload_ip_unchecked | offload_l4_unchecked);
        // One field serves both directions: the MSS for a send, the number of merged segments for
        // a receive.
        info->entry.lso_mss_or_rsc_segments = r.dir == 0 ? r.mss : r.coalesced;
        info->entry.rsc_dup_acks = r.dup_acks;
        layer.analyze_packet(b, r.dir);
        EXPECT_EQ(info->seg_count, r.seg_count);
        EXPECT_EQ(info->seg_size, r.seg_size);
        // Compares the low 17 bits, which reach 131071. The total can pass 65535 because of the
        // repeated headers; 16 bits would turn 66328 into 792.
        EXPECT_EQ(info->wire_total & 0x1FFFF, r.wire_total);
        b->release();
    }
}

// There is no connect() here on purpose. IP is passed without touching the counters, while ARP is
// still counted and handed up to the sink.
TEST_F(analyze_layer, a_disconnected_port_passes_ip_uncounted_and_still_learns_from_arp)
{
    const bytes ip = udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 53);
    cl::transfer_block* b = make_block(ip);
    EXPECT_EQ(layer.analyze_packet(b, 0), 1);
    b->release();
    EXPECT_EQ(layer.stats.eth_total.packets[0], 0u);
    EXPECT_EQ(layer.stats.udp_good.packets[0], 0u);

    bytes arp(28);
    put16(arp, 0, 1);
    put16(arp, 2, 0x0800);
    arp[4] = 6;
    arp[5] = 4;
    put16(arp, 6, 1);
    receive(ethernet(0x0806, arp));
    EXPECT_EQ(layer.stats.arp_good.packets[1], 1u);
    EXPECT_EQ(sink.received.size(), 1u);
}

TEST_F(analyze_layer, an_exhausted_budget_drops_ip_and_passes_arp)
{
    connect();
    // Starts from a blank record, so that the exhausted mark alone decides, and then points the
    // layer's budget at it.
    the_budget_table().recs[0] = budget_rec{};
    the_budget_table().recs[0].exhausted = true;
    layer.budget.budget_index = 0;
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 53));
    bytes t = tcp_header(5000, 443, 1, 1, 0x10, 100);
    // IPv6 is sent as well, because the gate has to hold for both IP versions.
    bytes f6 = ethernet(0x86DD, ipv6(6, t));
    send(f6);
    EXPECT_TRUE(sink.sent.empty());
    bytes arp(28);
    put16(arp, 0, 1);
    put16(arp, 2, 0x0800);
    arp[4] = 6;
    arp[5] = 4;
    send(ethernet(0x0806, arp));
    EXPECT_EQ(sink.sent.size(), 1u);
    // The fixture does not reset the budget table, so an exhausted record left here would stay for
    // later tests.
    the_budget_table().recs[0] = budget_rec{};
}

// Builds an ARP packet for IPv4 over Ethernet. After the 8 fixed bytes come the sender's MAC at 8
// and IP at 14, then the target's MAC at 18 and IP at 24, 28 bytes in all. Operation 1 is a
// request and 2 an answer.
bytes arp_packet(uint16_t op, const cl::eth_adr& smac, cl::ip_adr sip, const cl::eth_adr& tmac, cl::ip_adr tip)
{
    bytes a(28);
    put16(a, 0, 1);
    put16(a, 2, 0x0800);
    a[4] = 6;
    a[5] = 4;
    put16(a, 6, op);
    std::copy(smac.b.begin(), smac.b.end(), a.begin() + 8);
    std::copy(sip.b.begin(), sip.b.end(), a.begin() + 14);
    std::copy(tmac.b.begin(), tmac.b.end(), a.begin() + 18);
    std::copy(tip.b.begin(), tip.b.end(), a.begin() + 24);
    return ethernet(0x0806, a);
}

TEST_F(analyze_layer, arp_learns_the_router_mac_and_ignores_a_broadcast_answer)
{
    connect();
    status.router_ip = cl::ip_adr{{192, 168, 1, 1}};
    const cl::eth_adr router{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
    const cl::eth_adr broadcast{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    // The broadcast answer comes first, so the router's MAC is still open when it arrives. It is
    // counted as ignored and not as good.
    receive(arp_packet(2, broadcast, status.router_ip, status.interface_mac, status.ip_addr));
    EXPECT_EQ(layer.stats.arp_good.packets[1], 0u);
    EXPECT_EQ(layer.stats.arp_good.bytes[1], 0u);
    EXPECT_EQ(layer.stats.arp_ignored[1], 1u);
    receive(arp_packet(2, router, status.router_ip, status.interface_mac, status.ip_addr));
    EXPECT_EQ(layer.stats.arp_good.packets[1], 1u);
    EXPECT_EQ(status.router_mac, router);
    EXPECT_NE(trace_text.find("router IP 192.168.1.1 has MAC"), std::string::npos) << trace_text;
}

TEST_F(analyze_layer, own_addresses_from_arp_fill_fifteen_places_and_a_sixteenth_is_only_traced)
{
    connect();
    for (cl::ip_adr& a : status.secondary_ip)
        a = cl::ip_adr{};
    status.ip_addr = cl::ip_adr{};
    status.interface_mac = cl::eth_adr{{2, 0, 0, 0, 0, 1}};
    // The sender's MAC is the port's own, which makes the sender's IP one of the port's own
    // addresses.
    for (uint8_t i = 1; i <= 16; ++i)
        send(arp_packet(1, status.interface_mac, cl::ip_adr{{10, 0, 0, i}}, cl::eth_adr{}, cl::ip_adr{{10, 0, 0, 99}}));
    EXPECT_EQ(status.ip_addr, (cl::ip_adr{{10, 0, 0, 1}}));
    // Address 15 sits at index 14, so the primary address takes a place in this list too. Index 15
    // stays empty although a sixteenth address was seen, and that one appears in the trace alone.
    EXPECT_EQ(status.secondary_ip[14], (cl::ip_adr{{10, 0, 0, 15}}));
    EXPECT_EQ(status.secondary_ip[15], cl::ip_adr{});
    EXPECT_NE(trace_text.find("nic's primary ip is 10.0.0.1\n"), std::string::npos) << trace_text;
    EXPECT_NE(trace_text.find("nic's secondary ip is 10.0.0.16\n"), std::string::npos) << trace_text;
}

TEST_F(analyze_layer, an_unknown_ethertype_gets_its_own_counter_and_label)
{
    connect();
    receive(ethernet(0x88CC, bytes(46, 0)));
    ASSERT_EQ(layer.stats.unknown_ether.count(0x88CC), 1u);
    EXPECT_EQ(layer.stats.unknown_ether[0x88CC].packets[1], 1u);
    // The label writes the type in lower-case hex.
    EXPECT_EQ(ether_type_label(0x88CC).rfind("Protocol 0x88cc", 0), 0u);
}

TEST_F(analyze_layer, an_ipv4_fragment_counts_as_good_and_gets_no_header)
{
    connect();
    // 0x2000 is the more-fragments bit with offset 0, so this is a first fragment. It does carry a
    // UDP header, but the layer sets no header pointer and opens no UDP connection for it.
    bytes f = ethernet(0x0800, ipv4(17, udp_header(1, 2, 100), {192, 168, 1, 10}, {1, 2, 3, 4}, 64, 0, 0x2000));
    cl::transfer_block* b = make_block(f);
    EXPECT_EQ(layer.analyze_packet(b, 0), 0);
    EXPECT_TRUE(ts_info_of(b)->flags & tsf_fragment);
    EXPECT_EQ(ts_info_of(b)->hdr, nullptr);
    EXPECT_EQ(layer.stats.ipv4_good.packets[0], 1u);
    EXPECT_TRUE(layer.udp.empty());
    b->release();
}

TEST_F(analyze_layer, a_bad_received_ip_checksum_is_a_header_error_when_checked)
{
    connect();
    // The check of received IP checksums depends on this variable, which the fixture returns to
    // its default for each test.
    the_analysis_vars().checksum_ip = true;
    bytes f = udp_frame({1, 2, 3, 4}, 53, {192, 168, 1, 10}, 5000);
    // Byte 24 is the first byte of the IPv4 header checksum, 14 + 10. Inverting it always changes
    // the value. The packet is counted as an error but still reaches the sink.
    f[24] ^= 0xFF;
    receive(f);
    EXPECT_EQ(layer.stats.ipv4_header_errors.packets[1], 1u);
    EXPECT_EQ(layer.stats.ipv4_good.packets[1], 0u);
    EXPECT_EQ(sink.received.size(), 1u);
}

TEST_F(analyze_layer, the_packet_counters_tell_a_port_with_traffic)
{
    connect();
    EXPECT_FALSE(layer.counters_nonzero());
    // Kind 2 is the IPv4 header error counter, here for one received packet of 60 bytes. A single
    // counter above zero is enough to report traffic.
    layer.count_kind(2, 1, 60);
    EXPECT_TRUE(layer.counters_nonzero());
    EXPECT_EQ(layer.stats.ipv4_header_errors.bytes[1], 60u);
}

}  // namespace
}  // namespace analyze_test
