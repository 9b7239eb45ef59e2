// analyze_commands_test.cpp: the analysis layer's text commands: help,
// protocol statistics, the "cons" listing with its options, sorting,
// wildcards and messages, budget words and "print".
#include "driver/analyze/tests/analyze_fixture.h"

#include <cstring>

#include "common/format/format.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/classify/lists/program_access.h"

namespace analyze_test {
namespace {

using namespace packet_test;

// Checks the text the analysis layer writes in answer to its commands. Tests fill the layer's
// connection maps first: UDP flows come from frames sent through the layer, TCP records are put
// into the map by hand. A command then goes through the fixture, which collects the trace output
// and can tell whether the layer passed the word on. Answers are compared whole, by a part, or row
// by row after splitting. Frames need connect() first, because a disconnected port passes IP
// without counting it; the hand-made TCP records do not.
class analyze_commands : public analyze_fixture {
protected:
    tcp_con& add_tcp(ip16 local, uint16_t lport, ip16 remote, uint16_t rport, uint8_t state = tcp_state_open)
    {
        con_key k{remote, local, rport, lport};
        tcp_con* c = layer.tcp.make_record();
        c->flags = xcb_tcp | xcb_changed;
        c->remote = remote;
        c->local = local;
        c->remote_port = rport;
        c->local_port = lport;
        c->state = state;
        c->host = address_text(remote, false);
        c->created_ms = global_driver_clock.milliseconds.load();
        layer.tcp.emplace(k, c);
        return *c;
    }
    // Splits at line ends, where '\n' closes a line instead of separating two: "a\n\n" gives "a"
    // and "", and an empty text gives no lines. The empty line under the listing's header
    // therefore counts as an element of its own.
    std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < text.size()) {
            const size_t nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
};

// The layer answers "help" and still reports the word as passed on, so that the layers below can
// add their help as well.
TEST_F(analyze_commands, help_is_the_layer_text_then_the_slot_help_and_passes_on)
{
    bool passed = false;
    const std::string text = command(u"help", &passed);
    EXPECT_TRUE(passed);
    const std::string own =
        "\nnetstat   print global network protocol statistics\n"
        "tcb [<remote wildcard>]  print all tcb's (-stat to print traffic statistics as well)\n"
        "cons      list of tcp and udp connections (cons -? for more help)\n"
        "budget    show active budget's settings and stats\n";
    // Pins the length of the expected text itself, so that an edit to the literal above is noticed
    // before it moves the point where the slot help must begin.
    EXPECT_EQ(own.size(), 253u);
    ASSERT_EQ(text.substr(0, own.size()), own);
    EXPECT_EQ(text.substr(own.size(), 11), "\nslot      ");
}

// Blank input counts as handled and is not passed on. A word the layer does not know gives no
// output and is passed on, and a different case is enough for that: "Netstat" is not "netstat".
TEST_F(analyze_commands, words_are_exact_and_blank_lines_are_handled)
{
    bool passed = false;
    EXPECT_EQ(command(u"   ", &passed), "");
    EXPECT_FALSE(passed);
    EXPECT_EQ(command(u"Netstat", &passed), "");
    EXPECT_TRUE(passed);
    EXPECT_EQ(command(u"gset x 1", &passed), "");
    EXPECT_TRUE(passed);
}

TEST_F(analyze_commands, ns_and_netstat_print_the_protocol_statistics)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 53, bytes(10, 0)));
    const std::string ns = command(u"ns");
    EXPECT_EQ(ns, command(u"netstat"));
    // The 38 bytes are the IP packet of the one frame sent: 20 of IPv4 header, 8 of UDP header and
    // 10 of payload. The 14 bytes of Ethernet header are not counted. Sent values stand before
    // received ones.
    EXPECT_NE(ns.find("Ethernet statistics"), std::string::npos) << ns;
    EXPECT_NE(ns.find("  Total packets                       1           0               38                0\n"),
              std::string::npos)
        << ns;
    EXPECT_NE(ns.find("UDP statistics"), std::string::npos);
    EXPECT_NE(ns.find("  Total sessions                      1\n"), std::string::npos) << ns;
    // A protocol without traffic gets no section. That is also how the clearing shows below: after
    // "nsclear" the UDP section is gone, rather than printed with zeros.
    EXPECT_EQ(ns.find("ARP statistics"), std::string::npos);
    command(u"nsclear");
    const std::string cleared = command(u"ns");
    EXPECT_EQ(cleared.find("UDP statistics"), std::string::npos) << cleared;
}

// The UDP flow exists before the TCP record is added, so the order of the rows comes from the
// listing and not from the order of creation.
TEST_F(analyze_commands, cons_lists_header_empty_line_and_tcp_before_udp)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 53, bytes(10, 0)));
    add_tcp(v4(192, 168, 1, 10), 5000, v4(1, 2, 3, 4), 443);
    const auto l = lines(command(u"cons"));
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].rfind("prot local", 0), 0u) << l[0];
    EXPECT_NE(l[0].find("remote"), std::string::npos);
    EXPECT_NE(l[0].find("program l7_prot  time"), std::string::npos) << l[0];
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2].rfind("tcp  192.168.1.10:5000 1.2.3.4:443", 0), 0u) << l[2];
    EXPECT_EQ(l[3].rfind("udp  192.168.1.10:5001 1.2.3.4:53 ", 0), 0u) << l[3];
    EXPECT_NE(l[2].find("Unused"), std::string::npos) << l[2];
}

// Program names come from file names, which may hold line ends and
// terminal escapes: "cons" and "tcb" show them escaped, so that no name
// forges a row or drives the terminal.
TEST_F(analyze_commands, program_names_are_escaped_in_the_listings)
{
    connect();
    const bytes frame = udp_frame({192, 168, 1, 10}, 5002, {1, 2, 3, 4}, 53, bytes(10, 0));
    send(frame);
    // The snapshot record of the flow's owner, as user mode writes it: local
    // address, port in network order, pid, image name, the "new" flag.
    std::vector<uint8_t> record(process_record_size, 0);
    // The IPv4 address in its 16-byte mapped form, ten zero bytes and two of 0xFF before it, the
    // same form v4() builds for the connection keys.
    const uint8_t local[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 1, 10};
    std::memcpy(record.data(), local, sizeof local);
    record[16] = uint8_t(5002 >> 8);
    record[17] = uint8_t(5002 & 0xFF);
    const std::u16string image = u"evil\x1b[2j\nudp  forged.exe";
    // Two bytes for each UTF-16 unit. No terminator is copied, as the record was filled with zeros
    // and one follows the name anyway.
    std::memcpy(record.data() + 48, image.data(), image.size() * 2);
    record[568] = snapshot_flag_new;
    process_list_update(record.data(), 1);
    // The flow sends again now that the snapshot names its owner; the checks below need its
    // connection to carry that program.
    send(frame);
    udp_con& u = *layer.udp.begin()->second;
    // The stored name stays raw, control characters included. Escaping belongs to the printing, so
    // a new listing that shows names has to escape them as well.
    ASSERT_EQ(analysis_program_name(u.program), image);
    // A control character becomes a backslash and three decimal digits, not octal ones: escape is
    // 27 and gives \027, line feed is 10 and gives \010.
    const std::string shown = "evil\\027[2j\\010udp  forged.exe";

    const auto l = lines(command(u"cons -show:g"));
    // Header, empty line and one row. A line feed let through from the name would make a fourth
    // line.
    ASSERT_EQ(l.size(), 3u) << command(u"cons -show:g");
    EXPECT_EQ(l[2], shown);
    tcp_con& t = add_tcp(v4(192, 168, 1, 10), 5000, v4(1, 2, 3, 4), 443);
    // Shares the UDP flow's program number, so that "tcb" has to print the same hostile name
    // through its own formatting.
    t.program = u.program;
    const std::string tcb = command(u"tcb");
    EXPECT_NE(tcb.find(cl::format("program=%? (%?)  ", uint32_t(u.program), shown)), std::string::npos) << tcb;
    EXPECT_EQ(tcb.find('\x1b'), std::string::npos) << tcb;
}

TEST_F(analyze_commands, cons_options_shape_the_table)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 53, bytes(10, 0)));
    add_tcp(v4(192, 168, 1, 10), 5000, v4(1, 2, 3, 4), 443);
    struct row {
        const char16_t* cmd;
        std::vector<std::string> expected;
    };
    const row rows[] = {
        {u"cons -title -raw", {}},
        {u"cons -show", {"", "", "", ""}},
        {u"cons -show:p", {"prot", "", "tcp", "udp"}},
        {u"cons -0 -l7", {"l7_prot", "", "Unused", "Unknown"}},
        {u"cons -show:p -title", {"prot"}},
        {u"cons -show:p -raw", {"", "tcp", "udp"}},
        {u"cons -show:p -tcp", {"prot", "", "tcp"}},
        {u"cons -show:p -udp", {"prot", "", "udp"}},
        {u"cons -show:p -head:1", {"prot", "", "tcp"}},
        {u"cons -show:po", {"prot remote", "", "tcp  1.2.3.4:443", "udp  1.2.3.4:53"}},
        {u"cons -show:p -host", {"prot host", "", "tcp  1.2.3.4:443", "udp  1.2.3.4:53"}},
        {u"cons -show:p -sort:-p", {"prot", "", "udp", "tcp"}},
        {u"cons -show:p -sort:w-", {"prot", "", "udp", "tcp"}},
        {u"cons -show:p *:53", {"prot", "", "udp"}},
        {u"cons -show:p 1.2.3.*", {"prot", "", "tcp", "udp"}},
        {u"cons -show:p 1.2.3.4", {"prot", ""}},
    };
    for (const row& r : rows) {
        const std::string text = command(r.cmd);
        SCOPED_TRACE(text);
        EXPECT_EQ(lines(text), r.expected);
    }
}

TEST_F(analyze_commands, cons_messages_and_help)
{
    EXPECT_EQ(command(u"cons -x"), "unknown option '-x'\n");
    // A known option ahead of the bad one changes nothing: the answer is the message alone, with
    // no listing.
    EXPECT_EQ(command(u"cons -vol -bogus"), "unknown option '-bogus'\n");
    const std::string help = command(u"cons -?");
    EXPECT_EQ(help.rfind("\nkez cons [option...] [remote-wildcard]\n\noptions are:", 0), 0u);
    EXPECT_NE(help.find("  side tried to negotiate it and a dash that neither side tried.\n"), std::string::npos);
}

// A hidden connection still uses up a place of -head. Port 5001 comes first and is hidden, so
// -head:1 shows no row at all and -head:2 shows just port 5002.
TEST_F(analyze_commands, head_counts_hidden_udp_connections)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 4000));
    send(udp_frame({192, 168, 1, 10}, 5002, {1, 2, 3, 4}, 4000));
    // Marks the flow as ended with its final report delivered, which takes it out of the listing
    // while it stays in the map.
    for (auto& [key, c] : layer.udp)
        if (c->local_port == 5001)
            c->flags |= xcb_ended | xcb_final_delivered;
    EXPECT_EQ(lines(command(u"cons -show:l -head:1")), (std::vector<std::string>{"local", ""}));
    EXPECT_EQ(lines(command(u"cons -show:l -head:2")),
              (std::vector<std::string>{"local", "", "192.168.1.10:5002"}));
}

TEST_F(analyze_commands, sort_by_receive_rate_lists_the_fastest_first_in_reverse)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 4000));
    send(udp_frame({192, 168, 1, 10}, 5002, {1, 2, 3, 4}, 4000));
    // Only port 5002 receives anything, so its receive rate is above that of 5001, which stays at
    // 0.
    receive(udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5002, bytes(500, 0)));
    const std::vector<std::string> fastest_first{"local", "", "192.168.1.10:5002", "192.168.1.10:5001"};
    EXPECT_EQ(lines(command(u"cons -show:l -sort:-R")), fastest_first);
    EXPECT_EQ(lines(command(u"cons -show:l -sort:R-")), fastest_first);
    EXPECT_EQ(lines(command(u"cons -show:l -sort:R")),
              (std::vector<std::string>{"local", "", "192.168.1.10:5001", "192.168.1.10:5002"}));
}

// The TCP-only columns sort by the tracker's values, ascending, a UDP
// connection counting 0; '-' reverses.
TEST_F(analyze_commands, tcp_only_columns_sort_by_the_tracked_values_with_udp_as_0)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5009, {1, 2, 3, 4}, 53));
    tcp_con& a = add_tcp(v4(192, 168, 1, 10), 5001, v4(1, 2, 3, 4), 443);
    tcp_con& b = add_tcp(v4(192, 168, 1, 10), 5002, v4(1, 2, 3, 4), 443);
    tcp_con& c = add_tcp(v4(192, 168, 1, 10), 5003, v4(1, 2, 3, 4), 443);
    // The three connections get values in a different order for nearly every column, so that a
    // sort reading the wrong field or direction gives a wrong row order. Upper and lower case do
    // not follow one rule: m sorts by rx.mss and M by tx.mss, but B and A sort by the rx values
    // and b and a by the tx values.
    a.rx.mss = 1400, b.rx.mss = 536, c.rx.mss = 1460;   // send MTU
    a.tx.mss = 1460, b.tx.mss = 1200, c.tx.mss = 536;   // receive MTU
    a.rx.ltu = 300, b.rx.ltu = 1500, c.rx.ltu = 900;
    a.tx.ltu = 1500, b.tx.ltu = 100, c.tx.ltu = 700;
    a.rx.atu = 700, b.rx.atu = 900, c.rx.atu = 600;
    a.tx.atu = 60, b.tx.atu = 50, c.tx.atu = 70;
    a.wl.quot = 150, b.wl.quot = 90, c.wl.quot = 100;
    a.rx.ecn = true, b.bulk = true, c.lite = true;   // flag bits 1, 1024 and 2048
    // Column 2 sorts by a share, duplicate ACKs at index 0 over data packets at index 1: 5/100,
    // 3/10 and 7/1000 give the order 3, 1, 2. The bare counts would give 2, 1, 3.
    a.stats.data.packets[1] = 100, a.stats.duplicate_acks[0] = 5;
    b.stats.data.packets[1] = 10, b.stats.duplicate_acks[0] = 3;
    c.stats.data.packets[1] = 1000, c.stats.duplicate_acks[0] = 7;
    // Column e is a share too, resent over data packets at index 0: 1/10, 1/1000 and 4/20 give the
    // order 2, 1, 3, although the first two connections have resent equally many.
    a.stats.data.packets[0] = 10, a.stats.resent.packets[0] = 1;
    b.stats.data.packets[0] = 1000, b.stats.resent.packets[0] = 1;
    c.stats.data.packets[0] = 20, c.stats.resent.packets[0] = 4;
    struct row {
        const char16_t* cmd;
        const char* order;   // local ports' last digits, udp first or last
    };
    const row rows[] = {
        {u"cons -show:l -sort:m", "9213"},  {u"cons -show:l -sort:-m", "3129"}, {u"cons -show:l -sort:M", "9321"},
        {u"cons -show:l -sort:B", "9132"},  {u"cons -show:l -sort:b", "9231"},  {u"cons -show:l -sort:A", "9312"},
        {u"cons -show:l -sort:a", "9213"},  {u"cons -show:l -sort:q", "9231"},  {u"cons -show:l -sort:f", "9123"},
        {u"cons -show:l -sort:2", "9312"},  {u"cons -show:l -sort:e", "9213"},  {u"cons -show:l -sort:e-", "3129"},
    };
    for (const row& r : rows) {
        std::vector<std::string> expected{"local", ""};
        // A digit stands for port 500x, so "9213" expects ports 5009, 5002, 5001 and 5003, with
        // 5009 the UDP flow.
        for (const char* d = r.order; *d; ++d)
            expected.push_back(std::string("192.168.1.10:500") + *d);
        EXPECT_EQ(lines(command(r.cmd)), expected) << cl::format("%?", std::u16string(r.cmd));
    }
    // The quotient is kept in hundredths and printed with two decimals: 90 shows as 0.90.
    const auto q = lines(command(u"cons -raw -show:lq -tcp -sort:q"));
    EXPECT_EQ(q, (std::vector<std::string>{"", "192.168.1.10:5002  0.90", "192.168.1.10:5003  1.00",
                                           "192.168.1.10:5001  1.50"}));
}

TEST_F(analyze_commands, closed_tcp_connections_are_not_listed_and_tcb_lists_them)
{
    add_tcp(v4(192, 168, 1, 10), 5000, v4(1, 2, 3, 4), 443, tcp_state_closed);
    EXPECT_EQ(lines(command(u"cons -show:p")), (std::vector<std::string>{"prot", ""}));
    // The word after -stat does not act as a wildcard here: "ignored" matches no remote address,
    // yet the connection is printed.
    EXPECT_NE(command(u"tcb -stat ignored").find("192.168.1.10:5000"), std::string::npos);
}

// Nothing is set up, not even a connect, and each of these words still gets an answer of its own
// instead of silence.
TEST_F(analyze_commands, budget_words_answer_as_a_port_without_budgets)
{
    EXPECT_EQ(command(u"budget"), "No budget counting selected.\n");
    EXPECT_EQ(command(u"reset_budget 11"), "unknown budget.\n");
    EXPECT_EQ(command(u"save_budgets"), "No file.\n");
    EXPECT_EQ(command(u"send_usage"), "send usage_report.txt activated.\n");
}

TEST_F(analyze_commands, print_finds_a_connection_in_either_orientation)
{
    // No object lives at this address. The pointer may be stored and compared, but code that
    // handles this record must not follow it.
    static traffic_class* const some_class = reinterpret_cast<traffic_class*>(uintptr_t(0x1000));
    tcp_con& c = add_tcp(v4(1, 2, 3, 4), 5000, v4(5, 6, 7, 8), 443);
    c.prot_data = "GET /";
    c.cls = some_class;
    EXPECT_EQ(command(u"print prot_data tcp 1.2.3.4:5000 5.6.7.8:443"), "= GET /\n");
    // The endpoints are swapped against the record, so the lookup has to try both ways round.
    // Field and protocol names ignore case, unlike the command words themselves.
    EXPECT_EQ(command(u"print PROT_DATA Tcp 5.6.7.8:443 1.2.3.4:5000"), "= GET /\n");
    EXPECT_EQ(command(u"print host tcp 1.2.3.4:5000 5.6.7.8:443"), "error: unrecognized field name 'host'\n");
    EXPECT_EQ(command(u"print prot_data udp 1.2.3.4:5000 5.6.7.8:443"), "error: unrecognized protocol 'udp'\n");
    // The message quotes the rest of the line from the endpoint that failed to parse, not just the
    // bad word.
    EXPECT_EQ(command(u"print prot_data tcp nowhere 5.6.7.8:443"), "error: unrecognized endpoint at 'nowhere 5.6.7.8:443'\n");
    EXPECT_EQ(command(u"print prot_data tcp 1.2.3.4:5001 5.6.7.8:443"), "error: connection not found\n");
}

}  // namespace
}  // namespace analyze_test
