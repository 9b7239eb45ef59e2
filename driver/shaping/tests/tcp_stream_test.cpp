// tcp_stream_test.cpp: the data side of the tracker: HTTP request lines,
// protocol detection on in-order payload, gaps, the bulk score and the
// per-slot bulk and lite classes.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/classify/l7/l7_protocols.h"
#include "driver/analyze/tcp_con_print.h"
#include "driver/shaping/tests/tcp_fixture.h"

namespace tcp_test {
namespace {

using stream = tcp_fixture;

TEST(http_request_line, methods_versions_and_lengths)
{
    struct line_case {
        const char* text;
        bool accepted;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", true},
        {"GET / HTTP/1.0\r\n", false},
        {"get / HTTP/1.1\r\n", false},
        {"GET / HTTP/1.1\n\n", false},
        {"PROPPATCH /x HTTP/1.1\r\n", true},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n", true},
        {"FOO / HTTP/1.1\r\n", false},
        {"GET /HTTP/1.1\r\n", false},   // 15 bytes
        {"GETS / HTTP/1.1\r\n", false},
    };
    for (const line_case& c : cases)
        EXPECT_EQ(http_request_line_check(reinterpret_cast<const uint8_t*>(c.text), uint32_t(std::strlen(c.text))),
                  c.accepted)
            << c.text;
}

TEST_F(stream, an_http_request_is_recognised_in_order)
{
    handshake();
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n";
    bytes f = frame(false, {1001, 5001, tcp_ack | tcp_psh, 65535, {}, request.size()});
    std::memcpy(f.data() + f.size() - request.size(), request.data(), request.size());
    analyze_test::fix_transport_checksum(f);
    send(f);
    tcp_con* c = con();
    EXPECT_EQ(c->l7_id(), l7_http_c);
    EXPECT_EQ(c->stats.data.packets[0], 3u);   // the SYN, the ACK and the request
}

TEST_F(stream, gaps_of_the_received_stream_enter_the_gap_statistics)
{
    tx({1000, 0, tcp_syn, 65535, {2, 4, 0x03, 0xE8}});   // mss 1000
    rx({5000, 1001, tcp_syn | tcp_ack});
    tx({1001, 5001, tcp_ack});
    rx({5001 + 3000, 1001, tcp_ack, 65535, {}, 10});
    EXPECT_EQ(con()->gaps.count, 0u);
    rx({5001 + 5000, 1001, tcp_ack, 65535, {}, 10});
    EXPECT_EQ(con()->gaps.count, 1u);
    EXPECT_EQ(uint64_t(con()->gaps.sum), 5000u);
}

// A hole with more segments behind it than the reorder queue holds: once
// the queue is full the stream skips the hole (one gap), inspects what was
// held and goes on in order; the late copy of the hole is old data.
TEST_F(stream, a_hole_with_200_segments_behind_it_is_skipped_and_the_stream_goes_on)
{
    // The local side grants a window of 8 MB (65535 << 7).
    const bytes scale{1, 3, 3, 7};
    tx({1000, 0, tcp_syn, 65535, scale});
    rx({5000, 1001, tcp_syn | tcp_ack, 65535, scale});
    tx({1001, 5001, tcp_ack});
    tcp_con* c = con();
    const uint32_t size = 1000, count = 300;
    auto segment_at = [&](uint32_t i) { rx({5001 + i * size, 1001, tcp_ack, 65535, {}, size}); };
    for (uint32_t i = 1; i <= 200; ++i)
        segment_at(i);
    EXPECT_EQ(c->rx.seq, 5001 + 201 * size);
    EXPECT_EQ(c->rx.reorder.size(), 0u);
    EXPECT_EQ(layer.tcp_tab.reorder_segments, 0u);
    EXPECT_EQ(c->stats.reordered.packets[1], tcp_reorder_max_segments);
    const uint32_t gaps = c->gaps.count;
    segment_at(0);
    for (uint32_t i = 201; i < count; ++i)
        segment_at(i);
    EXPECT_EQ(c->rx.seq, 5001 + count * size);
    EXPECT_EQ(c->stats.used_sequence_space[1], uint64_t(count) * size);
    // Every segment but the hole's late copy was inspected, with the SYN.
    EXPECT_EQ(c->stats.data.packets[1], uint64_t(count));
    EXPECT_EQ(c->stats.resent.packets[1], 1u);
    EXPECT_EQ(c->rate_payload[3], (count - 1) * size);
    // No segment after the skip added a gap.
    EXPECT_EQ(c->gaps.count, gaps);
}

// Inspection goes on after a skip: a request held behind a hole that is
// never filled reaches the detector once the queue is full.
TEST_F(stream, a_request_behind_a_skipped_hole_is_recognised)
{
    handshake();
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n";
    const uint32_t size = uint32_t(request.size());
    bytes f = frame(false, {1001 + size, 5001, tcp_ack | tcp_psh, 65535, {}, size});
    std::memcpy(f.data() + f.size() - size, request.data(), size);
    analyze_test::fix_transport_checksum(f);
    send(f);
    for (uint32_t i = 2; i <= tcp_reorder_max_segments; ++i)
        tx({1001 + i * size, 5001, tcp_ack, 65535, {}, size});
    EXPECT_EQ(con()->l7_id(), 0);
    EXPECT_EQ(con()->tx.seq, 1001u);
    tx({1001 + (tcp_reorder_max_segments + 1) * size, 5001, tcp_ack, 65535, {}, size});
    EXPECT_EQ(con()->tx.seq, 1001 + (tcp_reorder_max_segments + 2) * size);
    EXPECT_EQ(con()->l7_id(), l7_http_c);
}

// Segments beyond the window the receiver granted (65535 bytes here) fill
// the queue but never move the stream: it goes on in order.
TEST_F(stream, segments_beyond_the_window_never_move_the_stream)
{
    handshake();
    for (uint32_t i = 0; i < 2 * tcp_reorder_max_segments; ++i)
        rx({5001 + 100000 + i * 1000, 1001, tcp_ack, 65535, {}, 1000});
    tcp_con* c = con();
    EXPECT_EQ(c->rx.seq, 5001u);
    EXPECT_EQ(c->stats.used_sequence_space[1], 0u);
    rx({5001, 1001, tcp_ack, 65535, {}, 1000});
    EXPECT_EQ(c->rx.seq, 6001u);
    EXPECT_EQ(c->stats.used_sequence_space[1], 1000u);
}

TEST(bulk_score, rounds_a_percentage_of_512_kib)
{
    struct score_case {
        uint64_t bytes;
        uint32_t score;
    } cases[] = {{0, 0}, {128450, 24}, {128451, 25}, {521666, 99}, {521667, 100}, {4000000, 100}};
    for (const score_case& c : cases) {
        tcp_dir_state d;
        d.bulk_acc = c.bytes;
        EXPECT_EQ(tcp_dir_bulk_score(d), c.score) << c.bytes;
    }
}

TEST(bulk_classes, a_busy_direction_is_bulk_on_a_fast_line_only)
{
    tcp_con con;
    con.state = tcp_state_open;
    con.rx.bulk_acc = 200000;
    con.rate_payload[1] = 20000;
    tcp_con_slot_update(con, 30720, 6144);
    EXPECT_TRUE(con.rx.bulk);
    EXPECT_TRUE(con.bulk);
    // A slot without payload halves the accumulator and ends bulk.
    con.rate_payload[1] = 0;
    tcp_con_slot_update(con, 30720, 6144);
    EXPECT_FALSE(con.bulk);
    EXPECT_EQ(con.rx.bulk_acc, 100000u);
    tcp_con slow;
    slow.state = tcp_state_open;
    slow.rx.bulk_acc = 200000;
    slow.rate_payload[1] = 20000;
    tcp_con_slot_update(slow, 30719, 6144);
    EXPECT_FALSE(slow.bulk);
}

TEST(bulk_classes, the_protocol_id_follows_the_bulk_flag)
{
    tcp_con con;
    con.set_l7_id(l7_http_c);
    con.bulk = true;
    tcp_con_bulk_protocol(con, false);
    EXPECT_EQ(con.l7_id(), l7_http_c_bulk);
    con.bulk = false;
    tcp_con_bulk_protocol(con, false);
    EXPECT_EQ(con.l7_id(), l7_http_c);
}

TEST(flags_text, letters_for_both_one_or_neither_side)
{
    tcp_con con;
    con.tx.mss = con.rx.mss = 1460;
    con.tx.sack = true;
    EXPECT_EQ(tcp_con_flags_text(con, false), "M-s----");
    con.rx.sack = con.tx.wsopt = con.rx.wsopt = true;
    con.wl_bits = 2;
    con.lite = true;
    EXPECT_EQ(tcp_con_flags_text(con, true), "MWS--RL");
    EXPECT_EQ(tcp_con_flag_bits(con), 0x3F0u | 0x800u);
}

}  // namespace
}  // namespace tcp_test
