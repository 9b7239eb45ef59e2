// tcp_display_test.cpp: a tracked connection as the listings show it: the
// "cons" row with its flags, the detailed "tcb" text with statistics, the
// segment lines of its dump and the connection table's final record.
#include <gtest/gtest.h>

#include "common/trace/string_trace.h"
#include "driver/analyze/bin_table.h"
#include "driver/shaping/tests/tcp_fixture.h"

namespace tcp_test {
namespace {

using display = tcp_fixture;

// Each test sends segments through the fixture's tx and rx, so the tracker in the layer builds a
// real connection record, then compares what a listing renders from that record. The starting
// numbers are fixed at 1000 for tx and 5000 for rx, which lets the expected strings spell out
// absolute and relative values. Matches are literal down to the spacing, and state carries over
// from step to step, so the order of segments and queries within a test matters.
TEST_F(display, cons_lists_an_open_connection_with_its_flags)
{
    // The option bytes are MSS 0x05B4 = 1460, SACK permitted and two NOPs that pad to a multiple
    // of four. With 40 bytes of IPv4 and TCP headers, 1460 gives the 1500 in the row.
    tx({1000, 0, tcp_syn, 65535, {2, 4, 5, 0xB4, 4, 2, 1, 1}});
    rx({5000, 1001, tcp_syn | tcp_ack, 65535, {2, 4, 5, 0xB4}});
    EXPECT_EQ(command(u"cons -flags").find("tcp "), std::string::npos);   // not open yet: no row
    tx({1001, 5001, tcp_ack});
    const std::string text = command(u"cons -raw -flags -mtu");
    EXPECT_NE(text.find("tcp 192.168.1.10:5000 10.0.0.2:80  unknown Unknown  0s  1500 1500  M-s----\n"),
              std::string::npos)
        << text;
}

TEST_F(display, tcb_shows_both_directions_and_the_statistics)
{
    handshake();
    const std::string text = command(u"tcb -stat");
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("\ntcp 10.0.0.2:80 to 192.168.1.10:5000\ninitiated=tx  state=open  seen/lost=0/0\n"
                         "timeout=8500s  program=0 (unknown)  l7-prot=Unknown  class=working  time=0s\n",
                         0),
              0u)
        << text;
    // In parentheses stands the distance from that direction's isn: 5001 - 5000 = 1.
    EXPECT_NE(text.find("rx: isn=5000  seq=5001 (1)  acked=5001 (1)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  syn=1  synack=1  fin=0  finack=0  wscale=-  sack=0  tsopt=0  ecn=0  flow=0  rst=0\n"
                        "  expand_rwin: wscale_in=0  wscale_out=0\n"
                        "tx: isn=1000"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  expand_rwin: had_wsopt=0  wscale_in=0  wscale_out=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TCP statistics"), std::string::npos) << text;
}

TEST_F(display, dump_lines_show_relative_numbers_after_the_syn)
{
    tx({1000, 0, tcp_syn});
    tcp_con* c = con();
    std::string dump;
    cl::string_trace sink(&dump);
    // The SYN has to come first, since con() returns null until the tracker holds a record.
    cl::tracer_add(c->dump.make(), &sink);
    rx({5000, 1001, tcp_syn | tcp_ack, 1000, {2, 4, 5, 0xB4}});
    EXPECT_TRUE(dump.ends_with(">rx SYN seq=5000 ack=1 (1001) win=1000 (0) <mss 1460>\n")) << dump;
    dump.clear();
    tx({1001, 5001, tcp_ack, 700, {}, 10});
    EXPECT_TRUE(dump.ends_with(">tx seq=1 (1001) ack=1 (5001) win=700 (10)\n")) << dump;
    // The sink is a local while the connection lives on in the fixture's layer, so it is detached
    // before it goes out of scope.
    cl::tracer_remove(c->dump.get(), &sink);
}

TEST_F(display, the_connection_table_reports_the_end_once)
{
    handshake();
    std::vector<uint8_t> b(4096);
    auto table = [&](bool changed_only) {
        return connection_table_reply(b.data(), int32_t(b.size()), layer.tcp, layer.udp, 0, 0, changed_only, 0, -1);
    };
    ASSERT_GT(table(true), 64);
    EXPECT_EQ(b[20], 1);   // the established connection
    tx({1001, 5001, tcp_ack | tcp_fin});
    rx({5001, 1002, tcp_ack | tcp_fin});
    // Each FIN takes up one sequence number, hence 1002 and 5002 here.
    tx({1002, 5002, tcp_ack});
    ASSERT_GT(table(true), 64);
    EXPECT_EQ(b[20], 1);
    EXPECT_EQ(b[64 + 37], 1);   // the final record
    // This call's reply overwrites b; its zero count shows that the final record is not repeated.
    table(true);
    EXPECT_EQ(b[20], 0);
}

}  // namespace
}  // namespace tcp_test
