// bin_table_test.cpp: the binary connection table: header, records, string
// tables with shared indices, the selection by changed connections, final
// records delivered once, and a reply that does not fit changing no flag.
#include "driver/analyze/tests/analyze_fixture.h"

#include "driver/analyze/bin_table.h"

// The hello reply of the binary command interface (the driver framework).
int32_t hello_reply(uint8_t* buffer, int32_t length);

namespace analyze_test {
namespace {

class bin_table : public analyze_fixture {
protected:
    int32_t reply(std::vector<uint8_t>& buffer, bool changed_only = false)
    {
        return connection_table_reply(buffer.data(), int32_t(buffer.size()), layer.tcp, layer.udp, 1000, 2000,
                                      changed_only, 3, -1);
    }
    static uint32_t u32(const std::vector<uint8_t>& b, size_t at)
    {
        uint32_t v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    static uint64_t u64(const std::vector<uint8_t>& b, size_t at)
    {
        uint64_t v;
        std::memcpy(&v, b.data() + at, 8);
        return v;
    }
    tcp_con& add_tcp(uint16_t local_port, uint8_t state)
    {
        con_key k{v4(1, 2, 3, 4), v4(192, 168, 1, 10), 443, local_port};
        tcp_con* c = layer.tcp.make_record();
        c->flags = xcb_tcp | xcb_changed;
        c->remote = k.remote;
        c->local = k.local;
        c->remote_port = k.remote_port;
        c->local_port = k.local_port;
        c->state = state;
        c->serial = next_connection_serial();
        c->host = "1.2.3.4";
        layer.tcp.emplace(k, c);
        return *c;
    }
};

TEST(hello, reply_bytes)
{
    uint8_t buffer[16] = {};
    ASSERT_EQ(hello_reply(buffer, 16), 8);
    const uint8_t expected[8] = {0x08, 0xC9, 0xBC, 0xF3, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
    EXPECT_EQ(hello_reply(buffer, 7), 0);
}

TEST_F(bin_table, a_port_without_connections_answers_the_header_alone)
{
    std::vector<uint8_t> b(64, 0xFE);
    ASSERT_EQ(reply(b), 64);
    EXPECT_EQ(u32(b, 0), 0xF3BCC908u);
    EXPECT_EQ(u32(b, 4), 1u);
    EXPECT_EQ(u32(b, 8), 3u);
    EXPECT_EQ(u32(b, 12), 0xFFFFFFFFu);
    EXPECT_GE(u32(b, 16), 1u << 20);
    EXPECT_EQ(u32(b, 20), 0u);
    EXPECT_EQ(u32(b, 24), 0u);
    EXPECT_EQ(u32(b, 28), 0u);
    EXPECT_EQ(u64(b, 32), global_driver_clock.milliseconds.load());
    EXPECT_EQ(u64(b, 40), 1000u);
    EXPECT_EQ(u64(b, 48), 2000u);
    // Bit 0 clear and bits 1-63 zero, whatever the buffer held.
    EXPECT_EQ(u64(b, 56), 0u);
    std::vector<uint8_t> changed(64, 0xFE);
    ASSERT_EQ(reply(changed, true), 64);
    EXPECT_EQ(u64(changed, 56), 1u);
    std::vector<uint8_t> small(63);
    EXPECT_EQ(reply(small), 0);
}

TEST_F(bin_table, records_carry_the_connection_and_share_string_indices)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000, bytes(20, 'a')));
    send(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 4000, bytes(20, 'a')));
    tcp_con& t = add_tcp(7000, tcp_state_open);
    t.stats.good.bytes[0] = 11;
    t.stats.good.bytes[1] = 22;
    t.rtt_us = 1234;
    std::vector<uint8_t> b(4096);
    const int32_t n = reply(b);
    ASSERT_EQ(u32(b, 20), 3u);
    // The TCP record comes first.
    const size_t r0 = 64, r1 = 64 + 112, r2 = 64 + 224;
    EXPECT_EQ(b[r0 + 36], 0x80);
    EXPECT_EQ(u64(b, r0 + 48), 11u);
    EXPECT_EQ(u64(b, r0 + 56), 22u);
    EXPECT_EQ(u32(b, r0 + 88), 1234u);
    EXPECT_EQ(b[r1 + 36] & 0x80, 0);
    EXPECT_EQ(u64(b, r1 + 48), 48u);
    EXPECT_EQ(uint16_t(b[r1 + 32] | b[r1 + 33] << 8), 4000);
    EXPECT_EQ(uint16_t(b[r1 + 34] | b[r1 + 35] << 8), 5000);
    EXPECT_EQ(std::memcmp(b.data() + r1, v4(1, 2, 3, 4).data(), 16), 0);
    // Program, class and host of the two UDP records share indices.
    for (size_t f : {92, 96, 100, 104, 108})
        EXPECT_EQ(u32(b, r1 + f), u32(b, r2 + f)) << f;
    // Narrow: "" (prot_data), "1.2.3.4"; wide: program name, "working".
    EXPECT_EQ(u32(b, 24), 2u);
    EXPECT_EQ(u32(b, 28), 2u);
    const size_t narrow = 64 + 3 * 112;
    EXPECT_EQ(u32(b, narrow), 0u);
    EXPECT_EQ(u32(b, narrow + 4), 7u);
    EXPECT_EQ(std::string(b.begin() + long(narrow) + 8, b.begin() + long(narrow) + 15), "1.2.3.4");
    const size_t wide = narrow + 4 + 4 + 8;
    const uint32_t first_wide = u32(b, wide);
    EXPECT_EQ(n, int32_t(wide + 4 + ((first_wide + 3) & ~3u) + 4 + 14 + 2));
}

TEST_F(bin_table, string_table_entries_are_padded_to_four_bytes)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    std::vector<uint8_t> b(4096);
    const int32_t n = reply(b);
    // Wide strings: "unknown" (7 units: 4 + 14 + 2) and "working" (4 + 14 + 2).
    EXPECT_EQ(n, 64 + 112 + (4 + 0) + (4 + 8) + (4 + 16) + (4 + 16));
}

TEST_F(bin_table, an_ended_udp_connection_is_listed_once_with_its_final_bit)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    advance_ms(10000);
    layer.analysis_tick();
    std::vector<uint8_t> b(4096);
    reply(b);
    ASSERT_EQ(u32(b, 20), 1u);
    EXPECT_EQ(b[64 + 37] & 1, 1);
    reply(b);
    EXPECT_EQ(u32(b, 20), 0u);
    reply(b, true);
    EXPECT_EQ(u32(b, 20), 0u);
}

TEST_F(bin_table, a_reply_that_does_not_fit_changes_no_flag)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    advance_ms(10000);
    layer.analysis_tick();
    udp_con& c = *layer.udp.begin()->second;
    const uint8_t flags = c.flags;
    for (size_t size : {size_t(63), size_t(64), size_t(64 + 112), size_t(64 + 112 + 20)}) {
        std::vector<uint8_t> b(size);
        EXPECT_EQ(reply(b), 0) << size;
        EXPECT_EQ(c.flags, flags) << size;
    }
    // The final record is still there for the retry with room.
    std::vector<uint8_t> b(4096);
    reply(b, true);
    ASSERT_EQ(u32(b, 20), 1u);
    EXPECT_EQ(b[64 + 37] & 1, 1);
}

TEST_F(bin_table, the_changed_selection_reports_a_connection_until_it_is_read)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    add_tcp(7000, tcp_state_half_open);
    std::vector<uint8_t> b(4096);
    reply(b, true);
    EXPECT_EQ(u32(b, 20), 1u);   // the half-open TCP connection is not listed
    EXPECT_EQ(b[56] & 1, 1);
    reply(b, true);
    EXPECT_EQ(u32(b, 20), 0u);
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    reply(b, true);
    EXPECT_EQ(u32(b, 20), 1u);
}

TEST_F(bin_table, a_closed_tcp_connection_is_marked_and_then_reported_final)
{
    tcp_con& t = add_tcp(7000, tcp_state_closed);
    std::vector<uint8_t> b(4096);
    reply(b, true);
    ASSERT_EQ(u32(b, 20), 1u);
    EXPECT_EQ(b[64 + 37] & 1, 1);
    EXPECT_TRUE(t.flags & xcb_final_delivered);
    EXPECT_GE(t.expiry_ms, global_driver_clock.milliseconds.load() + 5000);
    reply(b, true);
    EXPECT_EQ(u32(b, 20), 0u);
    advance_ms(5000);
    layer.analysis_tick();
    EXPECT_TRUE(layer.tcp.empty());
}

}  // namespace
}  // namespace analyze_test

namespace analyze_test {
namespace {

// An observer (the console tool beside the service) sees the final record
// as often as it asks and takes it from no one: the service's reader still
// gets it once, and a changed mark stays for the service.
TEST_F(bin_table, an_observer_takes_no_final_record_from_other_readers)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    advance_ms(10000);
    layer.analysis_tick();
    tcp_con& t = add_tcp(7000, tcp_state_closed);   // after the tick, which would end it
    std::vector<uint8_t> b(4096);
    const auto observe = [&](bool changed_only) {
        return connection_table_reply(b.data(), int32_t(b.size()), layer.tcp, layer.udp, 0, 0, changed_only, 3, -1,
                                      true);
    };
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_GT(observe(false), 64) << pass;
        ASSERT_EQ(u32(b, 20), 1u) << pass;   // the ended UDP connection
        EXPECT_EQ(b[64 + 37] & 1, 1) << pass;
        ASSERT_GT(observe(true), 64) << pass;
        EXPECT_EQ(u32(b, 20), 2u) << pass;   // both still changed
    }
    EXPECT_TRUE(t.flags & xcb_changed);
    EXPECT_FALSE(t.flags & xcb_ended);
    // The service's reader: the final record once, then no more.
    reply(b, true);
    EXPECT_EQ(u32(b, 20), 2u);
    reply(b, true);
    reply(b, false);
    EXPECT_EQ(u32(b, 20), 0u);
}

// The listing and the table read the clock as it is now, not as the last
// packet left it: a connection 1.4 s old shows 1 s.
TEST_F(bin_table, ages_are_measured_against_the_current_clock)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000));
    const uint64_t created = global_driver_clock.milliseconds.load();
    clock.advance_ms(1400);   // no packet and no tick refreshes the driver clock
    std::vector<uint8_t> b(4096);
    ASSERT_GT(reply(b), 64);
    EXPECT_EQ(u64(b, 32) - u64(b, 64 + 80), 1400u);
    EXPECT_EQ(u64(b, 64 + 80), created);
    clock.advance_ms(1400);
    const std::string listing = command(u"cons -time -raw");
    EXPECT_NE(listing.find(" 2.800s\n"), std::string::npos) << listing;
}

}  // namespace
}  // namespace analyze_test
