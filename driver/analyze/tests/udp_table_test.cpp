// udp_table_test.cpp: the UDP connection table: creation and counting, the
// limit of max_udp_cons with its one message, DNS queries ending earlier
// ones, expiry, routed traffic, raised DNS answer TTLs, queried names, the
// port's own addresses and the keep rule of session dumps.
#include "driver/analyze/tests/analyze_fixture.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/msg/dns.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/classify/lists/program_access.h"
#include "driver/analyze/tests/dns_message.h"
#include "driver/analyze/dns_query_names.h"

namespace analyze_test {
namespace {

using namespace packet_test;

// Tests pass whole Ethernet frames through `send` and `receive`, then inspect `layer.udp`,
// `layer.stats` and the frames that reached `sink`. Time moves only by `advance_ms`, and ended or
// expired flows are handled when `analysis_tick` runs, so an expiry test needs both calls in that
// order.
class udp_table : public analyze_fixture {};

// Counts overlapping matches, since the search resumes one character after each hit: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(udp_table, a_datagram_creates_its_connection_and_counts_both_directions)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(20, 'a')));
    // The endpoints are swapped relative to the sent frame, yet both frames must land in one
    // record: local and remote follow the direction, not source and destination.
    receive(udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5000, bytes(30, 'b')));
    ASSERT_EQ(layer.udp.size(), 1u);
    udp_con& c = *layer.udp.begin()->second;
    EXPECT_EQ(c.remote, v4(1, 2, 3, 4));
    EXPECT_EQ(c.local, v4(192, 168, 1, 10));
    EXPECT_EQ(c.remote_port, 4000);
    EXPECT_EQ(c.local_port, 5000);
    // Bytes are counted from the IP header on: 20 + 8 + 20 = 48 sent and 20 + 8 + 30 = 58
    // received. Index 0 is sent, 1 received.
    EXPECT_EQ(c.bytes[0], 48u);
    EXPECT_EQ(c.bytes[1], 58u);
    EXPECT_EQ(c.pkts[0], 1u);
    // `rate` holds two pairs. The pair at index 2 collects the running interval, and
    // `cons_update_rates` moves it to index 0.
    EXPECT_EQ(c.rate[2], 48u);
    EXPECT_EQ(c.host, "1.2.3.4");
    EXPECT_TRUE(c.flags & xcb_changed);
    EXPECT_FALSE(c.is_tcp());
    EXPECT_FALSE(c.is_done());
    EXPECT_EQ(c.pid, -3);   // own address, no owner in the program table
    EXPECT_EQ(layer.stats.udp_good.packets[0], 1u);
    EXPECT_EQ(layer.stats.udp_total_sessions, 1u);
    EXPECT_EQ(layer.stats.udp_active_sessions, 1u);
    EXPECT_EQ(sink.sent.size(), 1u);
    EXPECT_EQ(sink.received.size(), 1u);
}

TEST_F(udp_table, the_limit_refuses_a_third_flow_with_one_message_until_the_table_shrinks)
{
    connect();
    // The limit must be set before the first datagram, as it is checked when a flow is created.
    the_analysis_vars().max_udp_cons = 2;
    send(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 4000));
    send(udp_frame({192, 168, 1, 10}, 5002, {1, 2, 3, 4}, 4000));
    send(udp_frame({192, 168, 1, 10}, 5003, {1, 2, 3, 4}, 4000));
    // The fourth flow is refused silently, because the third already reported the full table.
    send(udp_frame({192, 168, 1, 10}, 5004, {1, 2, 3, 4}, 4000));
    EXPECT_EQ(layer.udp.size(), 2u);
    EXPECT_EQ(count_of(trace_text, "connections exhausted\n"), 1u) << trace_text;
    // The message puts the remote end first, even for a sent datagram, and gives the number of
    // connections held.
    EXPECT_NE(trace_text.find("udp: 1.2.3.4:4000 to 192.168.1.10:5003: 2 connections exhausted\n"),
              std::string::npos)
        << trace_text;
    EXPECT_EQ(layer.stats.udp_good.packets[0], 4u);   // refused datagrams still count and pass
    EXPECT_EQ(sink.sent.size(), 4u);
    // After 20 seconds of silence one tick both ends and removes the flows: 10 seconds until the
    // end, 10 more until removal.
    advance_ms(10000 + 10000);
    layer.analysis_tick();
    EXPECT_TRUE(layer.udp.empty());
    // Clearing the flag on shrinking lets new flows in again and allows a later message.
    EXPECT_FALSE(layer.udp_exhausted);
    send(udp_frame({192, 168, 1, 10}, 5005, {1, 2, 3, 4}, 4000));
    EXPECT_EQ(layer.udp.size(), 1u);
}

TEST_F(udp_table, a_new_dns_query_ends_the_previous_one_to_the_same_server)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 6001, {8, 8, 8, 8}, 53, dns_message("a.example", false, 0)));
    send(udp_frame({192, 168, 1, 10}, 6002, {8, 8, 8, 8}, 53, dns_message("b.example", false, 0)));
    // Ending a query only marks it. The record stays in the table until it expires, so both are
    // still found here.
    ASSERT_EQ(layer.udp.size(), 2u);
    // The table's order is its own: the two queries by their local port.
    const udp_con* first = layer.udp.begin()->second;
    const udp_con* second = std::next(layer.udp.begin())->second;
    if (first->local_port != 6001)
        std::swap(first, second);
    ASSERT_EQ(first->local_port, 6001);
    EXPECT_EQ(second->local_port, 6002);
    EXPECT_TRUE(first->flags & xcb_ended);
    EXPECT_FALSE(second->flags & xcb_ended);
    EXPECT_EQ(layer.stats.udp_active_sessions, 1u);
}

TEST_F(udp_table, a_dns_query_ends_only_the_open_one_to_its_own_server)
{
    connect();
    auto query = [&](uint16_t port, uint8_t server) {
        send(udp_frame({192, 168, 1, 10}, port, {8, 8, 8, server}, 53, dns_message("a.example", false, 0)));
    };
    // Looks a flow up by local port because the table's order is not that of creation. A missing
    // flow is recorded as a failure, but the test goes on with false.
    auto ended = [&](uint16_t port) {
        for (const auto& [key, c] : layer.udp)
            if (c->local_port == port)
                return bool(c->flags & xcb_ended);
        ADD_FAILURE() << "no flow from port " << port;
        return false;
    };
    query(6001, 8);
    query(6002, 4);   // another server: the first query stays open
    EXPECT_FALSE(ended(6001));
    EXPECT_FALSE(ended(6002));
    // Both leave the table; a later query has nothing to end.
    advance_ms(10000 + 10000);
    layer.analysis_tick();
    ASSERT_TRUE(layer.udp.empty());
    // The flow of the earlier query to this server has left the table, so nothing remembered about
    // it may be used for this new one.
    query(6003, 8);
    query(6004, 8);
    EXPECT_TRUE(ended(6003));
    EXPECT_FALSE(ended(6004));
    // Ended flows stop counting as active at once, though 6003 is still in the table.
    EXPECT_EQ(layer.stats.udp_active_sessions, 1u);
}

TEST_F(udp_table, without_detection_a_new_flow_has_no_detector_and_is_settled_by_its_first_datagram)
{
    connect();
    // Set before the first datagram, since whether a flow gets a detector is settled on creation.
    the_analysis_vars().l7_detect = false;
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(20, 'a')));
    ASSERT_EQ(layer.udp.size(), 1u);
    const udp_con& c = *layer.udp.begin()->second;
    EXPECT_EQ(c.detector, nullptr);
    // With detection on, the first test shows a flow still undecided after one datagram in each
    // direction. Without it, nothing remains to wait for.
    EXPECT_TRUE(c.is_done());
    EXPECT_EQ(c.l7_id(), 0);
    EXPECT_EQ(c.host, "1.2.3.4");
}

TEST_F(udp_table, an_idle_connection_ends_at_the_tick_and_leaves_ten_seconds_later)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    // Timeline from the last packet: open at 9000 ms, ended at 10000, still listed at 19999, gone
    // at 20000. Both limits are inclusive.
    advance_ms(9000);
    layer.analysis_tick();
    EXPECT_FALSE(layer.udp.begin()->second->flags & xcb_ended);
    advance_ms(1000);
    layer.analysis_tick();
    ASSERT_EQ(layer.udp.size(), 1u);
    EXPECT_TRUE(layer.udp.begin()->second->flags & xcb_ended);
    // The active count falls when the flow ends, not when its record is removed 10 seconds later.
    EXPECT_EQ(layer.stats.udp_active_sessions, 0u);
    advance_ms(9999);
    layer.analysis_tick();
    EXPECT_EQ(layer.udp.size(), 1u);
    advance_ms(1);
    layer.analysis_tick();
    EXPECT_TRUE(layer.udp.empty());
}

// The records lie in the table's arena: flows beyond one chunk's worth take
// a second, the expiry gives both back at the tick, and new flows after it
// are tracked and counted as before.
TEST_F(udp_table, the_records_of_expired_flows_go_back_at_the_tick_and_new_flows_follow)
{
    connect();
    // One chunk's worth of records plus 100, so a second chunk is needed but far from full.
    const uint32_t flows = uint32_t(record_arena::chunk_bytes / sizeof(udp_con)) + 100;
    // Different local ports make each datagram a flow of its own.
    for (uint32_t i = 0; i < flows; ++i)
        send(udp_frame({192, 168, 1, 10}, uint16_t(2000 + i), {1, 2, 3, 4}, 4000));
    ASSERT_EQ(layer.udp.size(), flows);
    EXPECT_EQ(layer.udp.arena().live(), flows);
    EXPECT_EQ(layer.udp.arena().chunks(), 2u);
    advance_ms(10000 + 10000);
    layer.analysis_tick();
    EXPECT_TRUE(layer.udp.empty());
    // The chunks themselves are released, not merely kept for reuse, once no live record remains.
    EXPECT_EQ(layer.udp.arena().chunks(), 0u);
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    receive(udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5000, bytes(30, 'b')));
    ASSERT_EQ(layer.udp.size(), 1u);
    const udp_con& c = *layer.udp.begin()->second;
    EXPECT_EQ(c.local_port, 5000);
    EXPECT_EQ(c.pkts[0], 1u);
    EXPECT_EQ(c.pkts[1], 1u);
    // The total counts flows ever created, so expiry doesn't lower it.
    EXPECT_EQ(layer.stats.udp_total_sessions, flows + 1);
}

TEST_F(udp_table, traffic_of_other_machines_is_routed)
{
    connect();
    send(udp_frame({192, 168, 1, 77}, 5000, {1, 2, 3, 4}, 4000));
    ASSERT_EQ(layer.udp.size(), 1u);
    EXPECT_EQ(layer.udp.begin()->second->pid, -3);
    EXPECT_EQ(layer.udp.begin()->second->program, 2);
}

TEST_F(udp_table, a_new_own_flow_without_owner_asks_user_mode_for_the_owners)
{
    connect();
    // Compared as a difference, so requests made before this test don't matter.
    const uint64_t before = owner_requests();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    EXPECT_EQ(owner_requests(), before + 1);
    // A different remote address makes this a new flow rather than a packet of the first one.
    receive(udp_frame({1, 2, 3, 9}, 4000, {192, 168, 1, 10}, 5000));
    EXPECT_EQ(owner_requests(), before + 1);   // received first: no request
}

// Until user mode delivers the owner of a flow, its packets find none; the
// first packet after the delivery does.
TEST_F(udp_table, an_unknown_owner_is_found_by_the_first_packet_after_the_owners_arrive)
{
    connect();
    const bytes frame = udp_frame({192, 168, 1, 10}, 47123, {1, 2, 3, 4}, 4000);
    send(frame);
    // The second packet looks again and still finds nothing. The failed lookup must not be
    // remembered as final, or the packet after the delivery would find nothing either.
    send(frame);
    // The reference is used across later packets, which relies on the record staying at its
    // address.
    udp_con& c = *layer.udp.begin()->second;
    EXPECT_EQ(c.program, 0);
    EXPECT_EQ(c.pid, -3);

    // One snapshot record as user mode writes it: address, port in network
    // order, pid, image name, the "new" flag.
    std::vector<uint8_t> record(process_record_size, 0);
    // An IPv4 address is stored in its 16-byte IPv6-mapped form, with FF FF before the last four
    // bytes.
    const uint8_t local[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
    std::memcpy(record.data(), local, sizeof local);
    // The high byte goes first: 47123 is 0xB813, stored as B8 13. The pid below is copied in the
    // machine's own byte order instead.
    record[16] = uint8_t(47123 >> 8);
    record[17] = uint8_t(47123 & 0xFF);
    const uint32_t pid = 4711;
    std::memcpy(record.data() + 40, &pid, sizeof pid);
    const std::u16string image = u"owner.exe";
    // The terminator is not copied. The zeros the record was filled with end the name.
    std::memcpy(record.data() + 48, image.data(), image.size() * 2);
    record[568] = snapshot_flag_new;
    process_list_update(record.data(), 1);

    EXPECT_EQ(c.program, 0);   // nothing looks before the next packet
    send(frame);
    EXPECT_NE(c.program, 0);
    EXPECT_EQ(analysis_program_name(c.program), u"owner.exe");
    EXPECT_EQ(c.pid, 4711);
}

TEST_F(udp_table, patch_dns_ttl_raises_a_received_ttl_and_keeps_the_checksum_valid)
{
    connect();
    // The setting is a lower bound for received TTLs: the answer's 5 becomes 60, while the next
    // test's 300 is kept.
    the_analysis_vars().patch_dns_ttl = 60;
    send(udp_frame({192, 168, 1, 10}, 6001, {8, 8, 8, 8}, 53, dns_message("a.example", false, 0)));
    receive(udp_frame({8, 8, 8, 8}, 53, {192, 168, 1, 10}, 6001, dns_message("a.example", true, 5)));
    ASSERT_EQ(sink.received.size(), 1u);
    bytes& f = sink.received[0];
    // The answer ends with the TTL (4 bytes), the data length (2) and an IPv4 address (4), so the
    // TTL starts 10 bytes before the end.
    const size_t ttl_at = f.size() - 10;
    EXPECT_EQ((f[ttl_at] << 24) | (f[ttl_at + 1] << 16) | (f[ttl_at + 2] << 8) | f[ttl_at + 3], 60);
    cl::packet_info info;
    // The block starts behind the 14-byte Ethernet header, because parsing begins at the IP
    // header.
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    ASSERT_TRUE(cl::parse_packet_headers(rd, 0x0800, info));
    cl::mem_block_rd check(f.data() + 14, uint32_t(f.size() - 14));
    // A fresh block is placed at the transport header found by the parse. The check yields 0 for a
    // valid sum, so the patch must have adjusted the checksum along with the TTL.
    check.set_pos(info.transport_offset);
    EXPECT_EQ(cl::transport_checksum_check(check, info), 0);
    EXPECT_EQ(layer.udp.begin()->second->l7_id(), 12);
}

TEST_F(udp_table, a_ttl_above_the_setting_is_left_as_it_is)
{
    connect();
    the_analysis_vars().patch_dns_ttl = 60;
    const bytes answer = udp_frame({8, 8, 8, 8}, 53, {192, 168, 1, 10}, 6001, dns_message("a.example", true, 300));
    receive(answer);
    ASSERT_EQ(sink.received.size(), 1u);
    // The whole frame is compared, so not even the checksum may be rewritten when the TTL needs no
    // raising.
    EXPECT_EQ(sink.received[0], answer);
}

TEST_F(udp_table, sent_dns_queries_fill_the_queried_names)
{
    connect();
    // Taking the names empties the collection, which drops any left by earlier tests.
    dns_names_take();
    send(udp_frame({192, 168, 1, 10}, 6001, {8, 8, 8, 8}, 53, dns_message("a.example", false, 0)));
    send(udp_frame({192, 168, 1, 10}, 6002, {8, 8, 8, 8}, 53, dns_message("a.example", false, 0)));
    // A name with a space and an exclamation mark is not recorded, so one entry remains, counted
    // twice.
    send(udp_frame({192, 168, 1, 10}, 6003, {8, 8, 8, 8}, 53, dns_message("bad name!", false, 0)));
    const auto names = dns_names_take();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.at(dns_query_key(1, "a.example")), 2u);
    EXPECT_TRUE(dns_names_take().empty());
}

TEST_F(udp_table, a_payload_in_two_spans_is_joined_for_detection_and_names)
{
    connect();
    the_analysis_vars().checksum_udp = true;
    dns_names_take();
    const bytes query = udp_frame({192, 168, 1, 10}, 6001, {8, 8, 8, 8}, 53, dns_message("split.example", false, 0));
    // The split lies five bytes into the DNS message: the first span holds the Ethernet, IP and
    // UDP headers (14 + 20 + 8) and 5 bytes of payload.
    layer.send(make_split_block(query, 14 + 20 + 8 + 5));
    const bytes answer = udp_frame({8, 8, 8, 8}, 53, {192, 168, 1, 10}, 6001, dns_message("split.example", true, 5));
    the_analysis_vars().patch_dns_ttl = 60;
    layer.receive(make_split_block(answer, 14 + 20 + 8 + 5));
    EXPECT_EQ(dns_names_take().count(dns_query_key(1, "split.example")), 1u);
    ASSERT_EQ(layer.udp.size(), 1u);
    EXPECT_EQ(layer.udp.begin()->second->l7_id(), 12);
    // The checksum has to run over both spans. Summing only the first would count this valid
    // answer as an error.
    EXPECT_EQ(layer.stats.udp_checksum_errors.packets[1], 0u);
    // A joined payload is not the packet's memory: its TTL stays.
    ASSERT_EQ(sink.received.size(), 1u);
    // The sink holds only the first span here, 47 bytes.
    EXPECT_EQ(sink.received[0].size(), 14u + 20 + 8 + 5);
    // The joined copy lives in `scratch`, which must be given up once the packet is done.
    EXPECT_TRUE(layer.scratch.empty());
}

TEST_F(udp_table, header_and_checksum_errors_are_counted_without_a_connection)
{
    connect();
    the_analysis_vars().checksum_udp = true;
    bytes bad_sum = udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5000, bytes(10, 'x'));
    // Byte 6 of the UDP header is the checksum's high byte, so flipping bits there spoils the sum
    // and leaves the lengths intact.
    bad_sum[14 + 20 + 6] ^= 0x55;
    receive(bad_sum);
    bytes bad_len = udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5000, bytes(10, 'x'));
    // Sets the high byte of the length: 18 (0x0012) becomes 0x1012 = 4114, while the IP payload
    // has 18 bytes. It counts as a header error and not also as a checksum error.
    bad_len[14 + 20 + 4] = 0x10;   // UDP length beyond the IP payload
    receive(bad_len);
    EXPECT_EQ(layer.stats.udp_checksum_errors.packets[1], 1u);
    EXPECT_EQ(layer.stats.udp_header_errors.packets[1], 1u);
    EXPECT_TRUE(layer.udp.empty());
    // Faulty datagrams are counted and kept out of the table, yet still passed on.
    EXPECT_EQ(sink.received.size(), 2u);
}

TEST_F(udp_table, the_rate_update_marks_busy_connections_and_shifts_their_pairs)
{
    connect();
    // 72 bytes of payload and 28 of headers make 100, the rate expected below.
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(72, 0)));
    udp_con& c = *layer.udp.begin()->second;
    // Creation already set the flag, so it is cleared to show that the update sets it.
    c.flags &= ~xcb_changed;
    layer.cons_update_rates();
    EXPECT_TRUE(c.flags & xcb_changed);
    // The first update moves 100 from the running pair to the finished one and starts the running
    // pair at 0.
    EXPECT_EQ(c.rate[0], 100u);
    EXPECT_EQ(c.rate[2], 0u);
    c.flags &= ~xcb_changed;
    // These updates find no new traffic and push the 100 out. Only after that is the flow idle
    // enough for an update to leave the flag alone.
    layer.cons_update_rates();
    layer.cons_update_rates();
    EXPECT_EQ(c.rate[0], 0u);
    c.flags &= ~xcb_changed;
    layer.cons_update_rates();
    EXPECT_FALSE(c.flags & xcb_changed);
}

// Whether a flow's local address is the port's own decides whether its
// owner is looked up: the secondary addresses end at the first empty one.
TEST(own_address, the_port_s_addresses_up_to_the_first_empty_one_are_its_own)
{
    stat_info status{};
    status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
    status.secondary_ip[1] = cl::ip_adr{{10, 0, 0, 7}};
    status.secondary_ip[3] = cl::ip_adr{{172, 16, 0, 1}};   // behind an empty one
    status.secondary_ipv6[0] = cl::ipv6_adr{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    const ip16 v6_own{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const ip16 v6_other{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    // 192.168.1.10 without the IPv4 marker: an IPv6 address, not the own one.
    const ip16 unmarked{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 10};
    const struct {
        ip16 address;
        bool own;
    } cases[] = {
        {v4(192, 168, 1, 10), true}, {v4(10, 0, 0, 7), true},   {v4(192, 168, 1, 11), false},
        {v4(10, 168, 1, 192), false}, {v4(172, 16, 0, 1), false}, {v4(0, 0, 0, 0), false},
        {v6_own, true},               {v6_other, false},          {unmarked, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(port_is_own_address(&status, c.address), c.own)
            << int(c.address[12]) << "." << int(c.address[13]) << "." << int(c.address[14]) << "." << int(c.address[15]);
    // Without a status record no address is the port's own, and the call must not read through the
    // null pointer.
    EXPECT_FALSE(port_is_own_address(nullptr, v4(192, 168, 1, 10)));
}

TEST(session_dump, keep_rule_by_mode)
{
    // The result is compared with `deleted`, so true means the dump goes. In these rows mode 0
    // deletes. Mode 1 keeps a dump with trouble, mode 2 also requires data, and mode 3 also an
    // `l7` of 0. Mode 5 keeps it when expanded, and modes 4 and 6 keep it even with nothing set.
    struct row {
        uint32_t mode;
        bool trouble;
        int l7;
        bool data, expanded, deleted;
    };
    const row rows[] = {
        {0, true, 0, true, true, true},    {1, false, 0, true, true, true},  {1, true, 0, true, true, false},
        {2, true, 0, false, true, true},   {2, true, 0, true, true, false},  {3, true, 5, true, true, true},
        {3, true, 0, true, true, false},   {3, true, 0, false, true, true},  {4, false, 0, false, false, false},
        {5, true, 0, true, false, true},   {5, true, 0, true, true, false},  {6, false, 0, false, false, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(session_dump_keep(r.mode, r.trouble, r.l7, r.data, r.expanded), r.deleted) << "mode " << r.mode;
}

}  // namespace
}  // namespace analyze_test
