// rule_connection_test.cpp: the connection, program, protocol, counter,
// session and priority-heuristic conditions over crafted packets and
// connection records.
#include "driver/classify/rules/rule_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/classify/lists/prog_table.h"
#include "driver/classify/rules/traffic_class.h"
#include "driver/classify/rules/traffic_filter.h"
#include "driver/classify/rules/tests/classify_fixture.h"

namespace {

using namespace classify_test;

// size is the number of ids the set covers, so bits(8, {0, 5}) spans 0 to 7 and the program id 200
// used below lies beyond it.
id_bits bits(uint32_t size, std::initializer_list<uint32_t> ids)
{
    id_bits b(size);
    for (uint32_t id : ids)
        b.set(id);
    return b;
}

TEST(rule_prog_cond, program_zero_and_programs_beyond_the_set)
{
    packet p(tcp4(1000, 80));
    tcp_con con;
    settle_tcp(con);
    p.info().tcp = &con;
    // Bit 0 is set on purpose: program 0 must still not match, so the rule cannot simply test the
    // bit.
    rule_prog plain(bits(8, {0, 5})), negated(bits(8, {0, 5}));
    negated.neg = 1;
    struct row {
        uint16_t program;
        bool plain, negated;
    };
    // Program 6 is inside the set but not selected, and 200 is past its end; both count as "not in
    // the list", which the negated rule accepts.
    const row rows[] = {{0, false, true}, {5, true, false}, {6, false, true}, {200, false, true}};
    for (const row& r : rows) {
        con.program = r.program;
        EXPECT_EQ(matches(plain, p.info()), r.plain) << r.program;
        EXPECT_EQ(matches(negated, p.info()), r.negated) << r.program;
    }
    // A UDP condition on a TCP packet cannot decide.
    rule_udp_prog udp(bits(8, {5}));
    // Even the negated rule says no: the protocol check comes before the negation.
    udp.neg = 1;
    EXPECT_FALSE(matches(udp, p.info()));
    // Preparation: no bits, none set, all set when negated.
    EXPECT_TRUE(rule_prog(id_bits()).never_matches(rule_port{}));
    EXPECT_TRUE(rule_prog(bits(4, {})).never_matches(rule_port{}));
    // With both bits set the negated rule excludes each id of the set, so it is reported as
    // impossible just like a plain rule with no bits.
    rule_prog full(bits(2, {0, 1}));
    full.neg = 1;
    EXPECT_TRUE(full.never_matches(rule_port{}));
    EXPECT_FALSE(plain.never_matches(rule_port{}));
}

TEST(rule_process_cond, pid_and_foreground)
{
    driver_switches sw;
    sw->fg_detect = false;
    packet p(udp4(5000, 53));
    udp_con con;
    con.done = 1;
    con.done = 1;
    con.pid = 42;
    p.info().udp = &con;
    EXPECT_TRUE(matches(rule_pid(42), p.info()));
    EXPECT_FALSE(matches(rule_pid(43), p.info()));
    rule_fg_prog fg;
    rule_tcp_fg_prog tcp_fg;
    rule_udp_fg_prog udp_fg;
    EXPECT_TRUE(fg.never_matches(rule_port{}));   // fg_detect off
    sw->fg_detect = true;
    EXPECT_FALSE(fg.never_matches(rule_port{}));
    // -1 stands for no known foreground process, so the connection's pid 42 cannot match it.
    the_prog_table().foreground_pid.store(-1);
    EXPECT_FALSE(matches(fg, p.info()));
    the_prog_table().foreground_pid.store(42);
    EXPECT_TRUE(matches(fg, p.info()));
    EXPECT_TRUE(matches(udp_fg, p.info()));
    // The process is the right one, but the condition is limited to TCP and the packet is UDP.
    EXPECT_FALSE(matches(tcp_fg, p.info()));
    // With the foreground at 42 and the connection's pid unknown, a plain negation would say "not
    // in the foreground"; the rule declines to answer instead.
    con.pid = -1;
    fg.neg = 1;
    EXPECT_FALSE(matches(fg, p.info()));   // unknown process: not decided
    // The program table is shared by the whole process, so the value is put back for later tests.
    the_prog_table().foreground_pid.store(-1);
}

TEST(rule_l7_cond, bulk_connections_stay_out_of_positive_classes)
{
    driver_switches sw;
    sw->l7_detect = true;
    sw->bulk_detect = true;
    constexpr uint32_t hstream_c = 38, http_c = 2;   // bulk size 512 and none
    rule_l7_prot cond(bits(60, {hstream_c, http_c}));
    packet p(tcp4(1000, 80, 0x18, 100));
    tcp_con con;
    settle_tcp(con);
    con.l7 = hstream_c;
    // The packet is a sent one, so the bulk mark goes on the sending side.
    con.tx.bulk = true;
    p.info().tcp = &con;
    traffic_class prio2, prio0;
    prio2.prio = 2;
    // The class keeps flags worked out from its fields, so they must be refreshed after prio is
    // set and before the rule looks at the class.
    traffic_class_update_flags(prio2);
    traffic_class_update_flags(prio0);
    traffic_filter to2, to0;
    to2.cls = &prio2;
    to0.cls = &prio0;
    // match is called directly because the answer depends on the filter's target: the same bulk
    // packet is refused for priority 2 and accepted for priority 0.
    EXPECT_FALSE(cond.match(p.info(), to2));
    EXPECT_TRUE(cond.match(p.info(), to0));
    con.l7 = http_c;   // no bulk size: never excluded
    EXPECT_TRUE(cond.match(p.info(), to2));
    con.l7 = 7;        // not in the set
    EXPECT_FALSE(cond.match(p.info(), to0));
    sw->bulk_detect = false;
    con.l7 = hstream_c;
    // With bulk detection off the exclusion is gone, although tx.bulk is still set.
    EXPECT_TRUE(cond.match(p.info(), to2));
    sw->l7_detect = false;
    EXPECT_TRUE(cond.never_matches(rule_port{}));
    // Turning off layer-7 detection stops the match even though con.l7 still holds an id from the
    // set.
    EXPECT_FALSE(cond.match(p.info(), to0));
}

TEST(rule_session_cond, states_and_the_missing_connection)
{
    packet p(tcp4(1000, 80));
    rule_tcp_session plain(3), negated(3);
    negated.neg = 1;
    EXPECT_FALSE(matches(plain, p.info()));
    EXPECT_TRUE(matches(negated, p.info()));   // no connection: the negation flag
    tcp_con con;
    settle_tcp(con);
    p.info().tcp = &con;
    struct row {
        uint32_t state;
        bool before, after;   // before and after a full handshake and a FIN from this side
    };
    // Without handshake flags only state 0 holds. After them, states 0 to 4 hold and 5 to 9 do
    // not, so the states are not exclusive: one connection can be in several at once.
    const row rows[] = {{0, true, true}, {1, false, true}, {2, false, true}, {3, false, true}, {4, false, true},
                        {5, false, false}, {6, false, false}, {7, false, false}, {8, false, false}, {9, false, false}};
    for (const row& r : rows)
        EXPECT_EQ(tcp_in_state(con, r.state), r.before) << r.state;
    con.tx.syn = con.rx.syn = con.tx.synack = con.rx.synack = true;
    con.tx.fin = true;
    for (const row& r : rows)
        EXPECT_EQ(tcp_in_state(con, r.state), r.after) << r.state;
    // A TCP packet without a connection returned the negation flag above; a UDP packet gives false
    // even when negated.
    packet u(udp4(1, 2));
    EXPECT_FALSE(matches(negated, u.info()));   // no TCP bit
}

TEST(rule_session_cond, dadr_walks_the_connections_between_the_two_addresses)
{
    port_analysis port{nullptr};
    const auto local = cl::dual_ip_adr::from(cl::ip_adr{{192, 168, 0, 1}});
    const auto near = cl::dual_ip_adr::from(cl::ip_adr{{192, 168, 0, 7}});
    const auto far = cl::dual_ip_adr::from(cl::ip_adr{{192, 168, 0, 199}});
    // This reset connection goes to another remote address. It stays in the table to the end and
    // must not count for a packet sent to 192.168.0.199.
    add_tcp_con(port, local, 1000, near, 80).tx.rst = true;
    add_tcp_con(port, local, 1001, far, 80).tx.rst = true;
    add_tcp_con(port, local, 1002, far, 80);
    packet p(tcp4(1000, 80));   // 192.168.0.1 -> 192.168.0.199
    p.info().analyzer = &port;
    // The packet has no connection of its own here, so the answer comes from the table in the
    // analyzer. Only the connection on port 1001 has both the right addresses and the reset.
    EXPECT_TRUE(matches(rule_tcp_session_dadr(7), p.info()));
    // erase returns the next iterator, so the loop does not step on from an erased element.
    for (auto it = port.tcp.begin(); it != port.tcp.end();)
        it = it->second->local_port == 1001 ? port.tcp.erase(it) : std::next(it);
    EXPECT_FALSE(matches(rule_tcp_session_dadr(7), p.info()));
    // The connection on port 1002 is still there between the two addresses, and state 0 accepts
    // it.
    EXPECT_TRUE(matches(rule_tcp_session_dadr(0), p.info()));
}

TEST(rule_counter_cond, counters_of_the_packet_direction)
{
    packet sent(udp4(5000, 53)), received(udp4(53, 5000), true);
    udp_con con;
    con.done = 1;
    con.done = 1;
    // Index 0 counts sent packets and index 1 received ones. For the range 0 to 5, the 3 sent
    // packets match and the 10 received ones do not.
    con.pkts[0] = 3;
    con.pkts[1] = 10;
    con.bytes[1] = 5000;
    sent.info().udp = received.info().udp = &con;
    EXPECT_TRUE(matches(rule_udp_cnt(0, 5), sent.info()));
    EXPECT_FALSE(matches(rule_udp_cnt(0, 5), received.info()));
    EXPECT_TRUE(matches(rule_udp_vol(4000, 6000), received.info()));
    EXPECT_FALSE(matches(rule_tcp_cnt(0, 100), sent.info()));   // no TCP connection
    packet t(tcp4(1000, 80));
    tcp_con tcp;
    settle_tcp(tcp);
    tcp.stats.good.packets[0] = 7;
    tcp.stats.used_sequence_space[0] = 1u << 20;
    t.info().tcp = &tcp;
    EXPECT_TRUE(matches(rule_tcp_cnt(5, 10), t.info()));
    // The counter equals the lower bound, so the bound itself belongs to the range; ~0ull leaves
    // the top open.
    EXPECT_TRUE(matches(rule_tcp_seq(1u << 20, ~0ull), t.info()));
    port_analysis port{nullptr};
    // The local port n keeps the six connections apart. Ports 0 to 2 are open, 3 and 4 half-open
    // and 5 closed; the closed one is not counted, which gives the 5 expected below.
    for (uint16_t n = 0; n < 6; ++n)   // three open, two half-open, one closed
        add_tcp_con(port, {}, n, {}, 80).state = n < 3 ? tcp_state_open : n < 5 ? tcp_state_half_open : tcp_state_closed;
    t.info().analyzer = &port;
    EXPECT_TRUE(matches(rule_tcp_connections(5, 5), t.info()));
    EXPECT_FALSE(matches(rule_tcp_connections(0, 4), t.info()));
}

TEST(rule_tcp_cond, initiated_bulk_and_mss_lengths)
{
    packet sent(tcp4(1000, 80, 0x18, 600)), received(tcp4(80, 1000, 0x18, 600), true);
    tcp_con con;
    settle_tcp(con);
    con.initiator = 0;
    // The limit for a packet comes from the side that receives it. A sent payload of 600 is not
    // below 536, while a received one is measured against 1460 and is below it.
    con.rx.mss = 536;   // what the remote side receives: sent packets
    con.tx.mss = 0;      // unknown: 1460
    con.rx.bulk = true;
    sent.info().tcp = received.info().tcp = &con;
    EXPECT_TRUE(matches(rule_tcp_initiated(0), sent.info()));
    EXPECT_FALSE(matches(rule_tcp_initiated(1), sent.info()));
    EXPECT_TRUE(matches(rule_rx_bulk(), sent.info()));
    EXPECT_FALSE(matches(rule_tx_bulk(), sent.info()));
    // The rx mark alone does not make this sent packet bulk for the rule without a fixed side.
    EXPECT_FALSE(matches(rule_bulk(), sent.info()));
    EXPECT_FALSE(matches(rule_tcp_length_lt_mss(), sent.info()));
    EXPECT_TRUE(matches(rule_tcp_length_lt_mss(), received.info()));
    // Both limits must hold: 600 is below 1460 but not below 500. With 700 in the next check it
    // passes both.
    EXPECT_FALSE(matches(rule_tcp_length_lt_mss_and(500), received.info()));
    EXPECT_TRUE(matches(rule_data_length_lt_mss_and(700), received.info()));
    packet u(udp4(5000, 53, 100));
    EXPECT_TRUE(matches(rule_data_length_lt_mss_and(200), u.info()));
    // The comparison is strict: a payload of 100 is not less than 100.
    EXPECT_FALSE(matches(rule_data_length_lt_mss_and(100), u.info()));
}

TEST(rule_heuristics, highest_picks_the_systems_own_small_pings)
{
    const bytes small = packet_test::ipv4(cl::ip_proto_icmp, packet_test::icmp_header(8, 0));
    bytes big_icmp = packet_test::icmp_header(8, 0);
    // Grows the ICMP part to 80 bytes, so that own_big differs from own only in size.
    big_icmp.resize(80);
    const bytes big = packet_test::ipv4(cl::ip_proto_icmp, big_icmp);
    packet own(small), own_big(big), users(small);
    // Marks the packet as one of the system's own pings. users has the same bytes as own but no
    // mark, so the mark, not the content, decides.
    own.info().set_ping_kind(0);
    own_big.info().set_ping_kind(0);
    rule_highest h;
    EXPECT_TRUE(matches(h, own.info()));
    EXPECT_FALSE(matches(h, own_big.info()));
    EXPECT_FALSE(matches(h, users.info()));
    h.neg = 1;
    EXPECT_TRUE(matches(h, users.info()));   // not a measurement packet: the negation flag
}

bytes http_get(const std::string& first_line)
{
    // The empty line ends the request headers, so the payload is a complete HTTP request.
    const std::string text = first_line + "\r\nHost: example\r\n\r\n";
    bytes t = packet_test::tcp_header(1000, 80, 1, 1, 0x18, 1000);
    t.insert(t.end(), text.begin(), text.end());
    return packet_test::ipv4(cl::ip_proto_tcp, t);
}

TEST(rule_heuristics, high_looks_into_requests_after_the_start_of_a_connection)
{
    driver_switches sw;
    sw->l7_detect = true;
    tcp_con con;
    settle_tcp(con);
    // Five packets and 4000 bytes of sequence space put the connection past its start, so the rows
    // depend on the request text. Further down, 2 packets and 100 bytes count as the start again.
    con.stats.good.packets[0] = 5;
    con.stats.used_sequence_space[0] = 4000;
    struct row {
        std::string line;
        bool high;
    };
    // Only the GET whose first line ends in HTTP/1.1 is high. Another version, another method, or
    // more text after the version each fail.
    const row rows[] = {{"GET /index.html HTTP/1.1", true},
                        {"GET /index.html HTTP/1.0", false},
                        {"POST /form HTTP/1.1", false},
                        {"GET / HTTP/1.1 and more", false}};
    for (const row& r : rows) {
        packet p(http_get(r.line));
        p.info().tcp = &con;
        // The rule reads the payload through the packet's shared position, so leaving it moved
        // would make the next reader start in the wrong place.
        const uint32_t before = p.info().packet->position();
        EXPECT_EQ(matches(rule_high(), p.info()), r.high) << r.line;
        EXPECT_EQ(p.info().packet->position(), before) << r.line;   // the read position is restored
    }
    con.stats.good.packets[0] = 2;
    con.stats.used_sequence_space[0] = 100;
    packet early(tcp4(1000, 8080, 0x18, 1000));
    early.info().tcp = &con;
    EXPECT_TRUE(matches(rule_high(), early.info()));   // the start of a connection
    // 0x11 is FIN with ACK: a closing segment is not high even with the counters of a young
    // connection.
    packet fin(tcp4(1000, 8080, 0x11, 10));
    fin.info().tcp = &con;
    EXPECT_FALSE(matches(rule_high(), fin.info()));
}

TEST(rule_heuristics, high_without_layer7_prefers_small_interactive_segments)
{
    driver_switches sw;
    sw->l7_detect = false;
    sw->prioritize_ssl = false;
    // 0x18 is PSH with ACK, and the last number is the payload size. ssh and big differ only in
    // that size, 100 against 300 bytes, and just the smaller one is high.
    packet ssh(tcp4(1000, 22, 0x18, 100)), big(tcp4(1000, 22, 0x18, 300)), dns(udp4(5000, 53, 30)),
        ntp_in(udp4(123, 5000, 40), true), empty(udp4(5000, 9999)), ping(packet_test::ipv4(cl::ip_proto_icmp, packet_test::icmp_header(8, 0)));
    EXPECT_TRUE(matches(rule_high(), ssh.info()));
    EXPECT_FALSE(matches(rule_high(), big.info()));   // negation flag: no connection
    EXPECT_TRUE(matches(rule_high(), dns.info()));
    EXPECT_TRUE(matches(rule_high(), ntp_in.info()));
    // A UDP packet without payload is high on a port that is not special in itself.
    EXPECT_TRUE(matches(rule_high(), empty.info()));
    EXPECT_TRUE(matches(rule_high(), ping.info()));
    packet https(tcp4(1000, 443, 0x18, 100));
    EXPECT_FALSE(matches(rule_high(), https.info()));
    // The same packet changes its result, so the switch is read at match time.
    sw->prioritize_ssl = true;
    EXPECT_TRUE(matches(rule_high(), https.info()));
}

TEST(rule_heuristics, higher_and_low)
{
    driver_switches sw;
    sw->l7_detect = false;
    // 0x10 is a bare ACK and 0x12 is SYN with ACK. Only the ACK without payload is higher; a
    // handshake reply or a segment with data is not.
    packet ack(tcp4(1000, 80, 0x10)), synack(tcp4(80, 1000, 0x12), true), data(tcp4(1000, 80, 0x18, 10));
    EXPECT_TRUE(matches(rule_higher(), ack.info()));
    EXPECT_FALSE(matches(rule_higher(), synack.info()));
    EXPECT_FALSE(matches(rule_higher(), data.info()));
    // The service port is on the remote side in both: destination 25 on the sent packet, source 20
    // on the received one.
    packet smtp(tcp4(1000, 25, 0x18, 10)), ftp_in(tcp4(20, 1000, 0x18, 10), true);
    rule_low low;
    EXPECT_TRUE(matches(low, smtp.info()));
    EXPECT_TRUE(matches(low, ftp_in.info()));
    EXPECT_FALSE(matches(low, data.info()));
    // With layer-7 detection on, the port test no longer applies: the plain rule cannot match, and
    // the negated one accepts the packet.
    sw->l7_detect = true;
    EXPECT_TRUE(low.never_matches(rule_port{}));
    EXPECT_FALSE(matches(low, smtp.info()));
    low.neg = 1;
    EXPECT_FALSE(low.never_matches(rule_port{}));
    EXPECT_TRUE(matches(low, data.info()));
}

}  // namespace
