// net_talker_test.cpp: the LAN peer exchange: two ports on one LAN send
// their records to each other and list each other in "talkstat"; the checks
// that keep a record out of the table, each with its error text; the
// repetition, the time-stamp bound and the dead-client sweep.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/tests/analyze_fixture.h"
#include "driver/control/chain_parts.h"
#include "driver/control/driver_clock.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/tests/clock_follow.h"
#include "driver/measure/keeper_history.h"
#include "driver/measure/stat_keeper.h"
#include "driver/shaping/ts_net_talker.h"
#include "platform/nt/clock.h"

namespace {

using analyze_test::sink_layer;
using packet_test::bytes;

struct parts : chain_parts {};

// One machine on the LAN 192.168.1.0/24 behind the router 192.168.1.1.
struct host {
    explicit host(uint8_t last, uint64_t instance)
    {
        status.ip_addr = cl::ip_adr{{192, 168, 1, last}};
        status.subnet_mask = cl::ip_adr{{255, 255, 255, 0}};
        status.router_ip = cl::ip_adr{{192, 168, 1, 1}};
        status.router_mac = cl::eth_adr{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
        status.interface_mac = cl::eth_adr{{0x00, 0x66, 0x77, 0x88, 0x99, last}};
        status.ts_state = 2;
        keeper.net_talk = true;
        keeper.history.window_start = 1000;
        keeper.history.latest_time = 1000 + 0x1F00000;
        p.info = &status;
        p.keeper = &keeper;
        layer.table.own = instance;
        layer.trace = &trace_list;
        layer.top = &layer;   // its own datagrams pass its send path, as from the chain's head
        layer.link_to(&sink);
        trace_sink.emplace(&trace_text);
        cl::tracer_add(&trace_list, &*trace_sink);
    }
    ~host() { cl::tracer_remove(&trace_list, &*trace_sink); }

    std::string command(const char16_t* text)
    {
        std::string out;
        cl::string_trace t(&out);
        cl::tracer list;
        cl::tracer_add(&list, &t);
        layer.command(text, &list);
        cl::tracer_remove(&list, &t);
        return out;
    }
    // Hands every datagram this host sent to the other host's receive path.
    void deliver_to(host& other)
    {
        for (const bytes& f : sink.sent) {
            cl::transfer_block* b = analyze_test::make_block(f);
            ts_info_of(b)->entry.port_flags |= 1;   // as the port lookup marks the exchange's datagrams
            other.layer.receive(b);
        }
        sink.sent.clear();
    }

    stat_info status{};
    stat_keeper keeper{nullptr};
    parts p;
    sink_layer sink;
    ts_net_talker layer{&p};
    std::string trace_text;
    std::optional<cl::string_trace> trace_sink;
    cl::tracer trace_list;
};

class net_talker : public ::testing::Test {
protected:
    net_talker() { clock_test::follow_the_fake_clock(clock); }
    void advance_ms(int64_t ms)
    {
        clock.advance_ms(ms);
        clock_update(global_driver_clock);
    }
    nt::fake_clock clock;
};

TEST_F(net_talker, two_machines_on_one_lan_list_each_other)
{
    host a(10, 0xA), b(20, 0xB);
    a.layer.idle_sends = 74;   // without peers only every 75th attempt sends
    a.layer.send_status();
    ASSERT_EQ(a.sink.sent.size(), 1u);
    const bytes& d = a.sink.sent[0];
    EXPECT_EQ(d.size(), 14u + 28 + 1420);
    EXPECT_EQ(d[14 + 8], 1);                                              // TTL 1
    EXPECT_EQ(bytes(d.begin() + 30, d.begin() + 34), (bytes{192, 168, 1, 255}));   // directed broadcast
    a.deliver_to(b);
    EXPECT_TRUE(b.sink.received.empty());   // the record goes no further up
    EXPECT_NE(b.trace_text.find("new talk client 192.168.1.10, v"), std::string::npos);

    const uint64_t sent_at = global_driver_clock.microseconds.load();
    b.layer.send_status();   // a peer is there: it sends at once, echoing a's clock
    ASSERT_EQ(b.sink.sent.size(), 1u);
    advance_ms(1500);
    const uint64_t back_at = global_driver_clock.microseconds.load();
    b.deliver_to(a);
    const std::string la = a.command(u"talkstat"), lb = b.command(u"ts");
    EXPECT_EQ(la.rfind("address         received last      version    LL method       shaper ping   \n\n", 0), 0u);
    EXPECT_NE(la.find("192.168.1.20   "), std::string::npos) << la;
    EXPECT_NE(la.find("me              "), std::string::npos) << la;
    EXPECT_NE(la.find("\nsent blocks: 1\n"), std::string::npos) << la;
    EXPECT_NE(lb.find("192.168.1.10   "), std::string::npos) << lb;
    // a's own time stamp came back: the delay to b is known and the
    // sending mode leaves the user-mode path.
    EXPECT_EQ(a.layer.table.clients.at(0xC0A80114)->delay_us, back_at - sent_at);
    EXPECT_NE(la.find("ms"), std::string::npos) << la;
    EXPECT_EQ(a.layer.table.net_talk_sender, 2u);
}

TEST_F(net_talker, the_lan_history_sums_every_machines_slots_on_this_machines_grid)
{
    host a(10, 0xA), b(20, 0xB);
    // Whole histories (31 slots and one more), so that no slot is taken
    // for a filling one; b's slots begin half a slot after a's.
    b.keeper.history.window_start = 1000 + (1 << 19);
    b.keeper.history.latest_time = b.keeper.history.window_start + 0x2000000;
    a.keeper.history.latest_time = 1000 + 0x2000000;
    keeper_history& ha = a.keeper.history;
    ha.first_slot = 3;   // a's oldest slot is ring entry 3
    ha.ring(0).line_tx = 700;
    ha.ring(5).line_tx = 4000;
    ha.ring(5).line_rx_tcp = 10;
    ha.unacked_carry = 11;
    slot_record& b5 = b.keeper.history.ring(5);
    b5.line_tx = 2000;
    b5.ip_rx = 600;
    slot_record& b31 = b.keeper.history.ring(31);
    b31.sampled_tx = 100;
    b31.sampled_ack = 300;   // its second half lies after a's window
    b.keeper.history.unacked_carry = 22;

    a.layer.set_own_prios({{7, 0}, {5, 300}, {1, 100}});
    a.layer.idle_sends = 74;
    a.layer.send_status();
    a.deliver_to(b);
    b.layer.set_own_prios({{4, 50}, {1, 20}});
    b.layer.send_status();
    b.deliver_to(a);

    a.layer.add_peer_load(ha);
    auto lan = [&](uint32_t k) -> const slot_summary& { return ha.lan_slots[(ha.first_slot + k) % 32]; };
    EXPECT_EQ(lan(0).line_tx, 700u);                    // a's own slot where it was
    EXPECT_EQ(lan(5).line_tx, 4000u + 1000);            // half of b's slot 5 ...
    EXPECT_EQ(lan(6).line_tx, 1000u);                   // ... and half in the next
    EXPECT_EQ(lan(5).ip_rx, 300u);
    EXPECT_EQ(lan(6).ip_rx, 300u);
    EXPECT_EQ(lan(5).line_rx_tcp, 10u);
    EXPECT_EQ(lan(31).sampled_tx, 50u);
    EXPECT_EQ(lan(31).sampled_ack, 150u);
    EXPECT_EQ(ha.lan_unacked_carry, 11u + 22);
    EXPECT_EQ(ha.lan_acked_start, 150u - 50);
    EXPECT_EQ(ha.lan_peer_count, 0u);   // neither machine runs the cooperative latency
    // Again after the next exchange: the history is filled afresh, not added up.
    a.layer.add_peer_load(ha);
    EXPECT_EQ(lan(5).line_tx, 5000u);

    prio_pairs hist{{9, 1}, {5, 300}, {1, 100}};
    a.layer.collect_peer_prios(hist);
    EXPECT_EQ(hist, (prio_pairs{{9, 0}, {5, 300}, {4, 50}, {1, 120}}));
}

TEST_F(net_talker, help_and_other_words)
{
    host a(10, 0xA);
    EXPECT_EQ(a.command(u"help"), "\ntalkstat  list all net_talk clients with stats\n");
    EXPECT_EQ(a.command(u"cons"), "");
    a.keeper.net_talk = false;
    EXPECT_EQ(a.command(u"talkstat"),
              "address         received last      version    LL method       shaper ping   \n\n"
              "\nsent blocks: 0\nnote: net_talk sending is currently switched off\n");
}

// A body as a peer at 192.168.1.20 sends it.
bytes peer_body(uint32_t latest_minus_start = 0x1F00000)
{
    bytes body(net_talk_body_size);
    write_le32(body.data() + talk_off::ident, net_talk_ident);
    body[talk_off::length] = uint8_t(net_talk_body_size);
    body[talk_off::length + 1] = uint8_t(net_talk_body_size >> 8);
    body[talk_off::kind] = 4;
    write_le64(body.data() + talk_off::instance, 0xB);
    write_le32(body.data() + talk_off::sequence, 7);
    write_le32(body.data() + talk_off::router, 0xC0A80101);
    body[talk_off::structure] = 6;
    write_le32(body.data() + talk_off::window_start, 1000);
    write_le32(body.data() + talk_off::latest_time, 1000 + latest_minus_start);
    net_talk_set_crc(body.data());
    return body;
}

// The port 192.168.1.10/24 behind the router 192.168.1.1.
talk_port_view lan_view()
{
    talk_port_view view;
    view.subnets = {{0xC0A8010A, 0xFFFFFF00}};
    view.router = 0xC0A80101;
    return view;
}

TEST(talk_table, records_that_fail_a_check_leave_their_error)
{
    struct row {
        const char* what;
        uint32_t sender;
        bool send_path;
        uint32_t length;
        void (*change)(bytes&);
        std::string error;
        bool drop;   // the result on the send path (received records are dropped anyway)
    };
    const row rows[] = {
        {"structure", 0xC0A80114, false, 1420, [](bytes& b) { b[talk_off::structure] = 5; },
         "unsupported structure version 5", true},
        {"sender", 0x0A000005, false, 1420, [](bytes&) {}, "illegal sender", true},
        {"router", 0xC0A80114, false, 1420, [](bytes& b) { write_le32(b.data() + talk_off::router, 0xC0A801FE); },
         "different router 192.168.1.254", true},
        {"bridged", 0xC0A80114, true, 1420, [](bytes&) {}, "client is in vm or bridged", true},
        {"size", 0xC0A80114, false, 1000, [](bytes&) {}, "unsupported packet size 1000", true},
        {"timestamps", 0xC0A80114, false, 1420,
         [](bytes& b) { write_le32(b.data() + talk_off::latest_time, 1000 + 0x1EFFFFF); }, "timestamps inconsistent",
         true},
    };
    const talk_port_view view = lan_view();
    for (const row& r : rows) {
        talk_table t(0xA);
        bytes body = peer_body();
        r.change(body);
        const bool result = t.read_record(body.data(), r.length, r.sender, 5, r.send_path, !r.send_path, view, nullptr);
        EXPECT_EQ(result, r.drop) << r.what;
        ASSERT_EQ(t.clients.size(), 1u) << r.what;
        const talk_client& c = *t.clients.begin()->second;
        EXPECT_FALSE(c.live) << r.what;
        EXPECT_EQ(c.error, r.error) << r.what;
        EXPECT_EQ(c.body[talk_off::slots], 0) << r.what;   // only the fixed part was kept
    }
}

TEST(talk_table, a_consistent_record_is_stored_once_and_a_restart_replaces_it)
{
    const talk_port_view view = lan_view();
    talk_table t(0xA);
    std::string trace;
    cl::string_trace sink(&trace);
    cl::tracer list;
    cl::tracer_add(&list, &sink);
    bytes body = peer_body(0x1EFFFFF + 1);
    t.read_record(body.data(), 1420, 0xC0A80114, 5, false, true, view, &list);
    const talk_client& c = *t.clients.at(0xC0A80114);
    EXPECT_TRUE(c.live);
    EXPECT_EQ(c.received, 1u);
    t.read_record(body.data(), 1420, 0xC0A80114, 6, false, true, view, &list);   // a repetition
    EXPECT_EQ(c.received, 1u);
    EXPECT_EQ(c.arrival_us, 5u);
    write_le64(body.data() + talk_off::instance, 0xC);   // restarted: a new instance, sequence from 1
    write_le32(body.data() + talk_off::sequence, 1);
    t.read_record(body.data(), 1420, 0xC0A80114, 7, false, true, view, &list);
    EXPECT_EQ(c.instance(), 0xCu);
    cl::tracer_remove(&list, &sink);
    EXPECT_NE(trace.find("new talk client 192.168.1.20, v"), std::string::npos) << trace;
    EXPECT_NE(trace.find("talk client 192.168.1.20 restarted, v"), std::string::npos) << trace;
}

TEST(talk_table, a_client_silent_for_just_over_32_seconds_leaves)
{
    const talk_port_view view = lan_view();
    talk_table t(0xA);
    bytes body = peer_body();
    t.read_record(body.data(), 1420, 0xC0A80114, 1000, false, true, view, nullptr);
    t.remove_dead(1000 + 0x2000000, nullptr);
    EXPECT_EQ(t.clients.size(), 1u);
    t.remove_dead(1000 + 0x2000001, nullptr);
    EXPECT_TRUE(t.clients.empty());
}

TEST(talk_table, the_table_of_clients_is_bounded)
{
    talk_port_view view;
    view.subnets = {{0x0A000001, 0xFF000000}};
    view.router = 0xC0A80101;
    talk_table t(0xA);
    bytes body = peer_body();
    for (uint32_t i = 0; i < 1000; ++i)
        t.read_record(body.data(), 1420, 0x0A000100 + i, 5, false, true, view, nullptr);
    EXPECT_EQ(t.clients.size(), talk_table::max_clients);
}

TEST(talk_records, recognition_needs_the_identification_and_the_exact_length)
{
    bytes body = peer_body();
    EXPECT_TRUE(net_talk_is_record(body.data(), 1420));
    EXPECT_FALSE(net_talk_is_record(body.data(), 1419));
    EXPECT_FALSE(net_talk_is_record(body.data(), 39));
    EXPECT_TRUE(net_talk_crc_right(body.data(), 1420));
    body[100] ^= 1;
    EXPECT_FALSE(net_talk_crc_right(body.data(), 1420));
}

}  // namespace
