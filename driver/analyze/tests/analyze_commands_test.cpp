// analyze_commands_test.cpp: the analysis layer's text commands: help,
// protocol statistics, the "cons" listing with its options, sorting,
// wildcards and messages, budget words and "print".
#include "driver/analyze/tests/analyze_fixture.h"

namespace analyze_test {
namespace {

using namespace packet_test;

class analyze_commands : public analyze_fixture {
protected:
    tcp_con& add_tcp(ip16 local, uint16_t lport, ip16 remote, uint16_t rport, uint8_t state = tcp_state_open)
    {
        con_key k{remote, local, rport, lport};
        auto c = std::make_unique<tcp_con>();
        c->flags = xcb_tcp | xcb_changed;
        c->remote = remote;
        c->local = local;
        c->remote_port = rport;
        c->local_port = lport;
        c->state = state;
        c->host = address_text(remote, false);
        c->created_ms = global_driver_clock.milliseconds.load();
        tcp_con& r = *c;
        layer.tcp.emplace(k, std::move(c));
        return r;
    }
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
    EXPECT_EQ(own.size(), 253u);
    ASSERT_EQ(text.substr(0, own.size()), own);
    EXPECT_EQ(text.substr(own.size(), 11), "\nslot      ");
}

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
    EXPECT_NE(ns.find("Ethernet statistics"), std::string::npos) << ns;
    EXPECT_NE(ns.find("  Total packets                       1           0               38                0\n"),
              std::string::npos)
        << ns;
    EXPECT_NE(ns.find("UDP statistics"), std::string::npos);
    EXPECT_NE(ns.find("  Total sessions                      1\n"), std::string::npos) << ns;
    EXPECT_EQ(ns.find("ARP statistics"), std::string::npos);
    command(u"nsclear");
    const std::string cleared = command(u"ns");
    EXPECT_EQ(cleared.find("UDP statistics"), std::string::npos) << cleared;
}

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
    EXPECT_EQ(command(u"cons -vol -bogus"), "unknown option '-bogus'\n");
    const std::string help = command(u"cons -?");
    EXPECT_EQ(help.rfind("\nkez cons [option...] [remote-wildcard]\n\noptions are:", 0), 0u);
    EXPECT_NE(help.find("  side tried to negotiate it and a dash that neither side tried.\n"), std::string::npos);
}

TEST_F(analyze_commands, head_counts_hidden_udp_connections)
{
    connect();
    send(udp_frame({192, 168, 1, 10}, 5001, {1, 2, 3, 4}, 4000));
    send(udp_frame({192, 168, 1, 10}, 5002, {1, 2, 3, 4}, 4000));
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
    receive(udp_frame({1, 2, 3, 4}, 4000, {192, 168, 1, 10}, 5002, bytes(500, 0)));
    const std::vector<std::string> fastest_first{"local", "", "192.168.1.10:5002", "192.168.1.10:5001"};
    EXPECT_EQ(lines(command(u"cons -show:l -sort:-R")), fastest_first);
    EXPECT_EQ(lines(command(u"cons -show:l -sort:R-")), fastest_first);
    EXPECT_EQ(lines(command(u"cons -show:l -sort:R")),
              (std::vector<std::string>{"local", "", "192.168.1.10:5001", "192.168.1.10:5002"}));
}

TEST_F(analyze_commands, closed_tcp_connections_are_not_listed_and_tcb_lists_them)
{
    add_tcp(v4(192, 168, 1, 10), 5000, v4(1, 2, 3, 4), 443, tcp_state_closed);
    EXPECT_EQ(lines(command(u"cons -show:p")), (std::vector<std::string>{"prot", ""}));
    EXPECT_NE(command(u"tcb -stat ignored").find("192.168.1.10:5000"), std::string::npos);
}

TEST_F(analyze_commands, budget_words_answer_as_a_port_without_budgets)
{
    EXPECT_EQ(command(u"budget"), "No budget counting selected.\n");
    EXPECT_EQ(command(u"reset_budget 11"), "unknown budget.\n");
    EXPECT_EQ(command(u"save_budgets"), "No file.\n");
    EXPECT_EQ(command(u"send_usage"), "send usage_report.txt activated.\n");
}

TEST_F(analyze_commands, print_finds_a_connection_in_either_orientation)
{
    static traffic_class* const some_class = reinterpret_cast<traffic_class*>(uintptr_t(0x1000));
    tcp_con& c = add_tcp(v4(1, 2, 3, 4), 5000, v4(5, 6, 7, 8), 443);
    c.prot_data = "GET /";
    c.cls = some_class;
    EXPECT_EQ(command(u"print prot_data tcp 1.2.3.4:5000 5.6.7.8:443"), "= GET /\n");
    EXPECT_EQ(command(u"print PROT_DATA Tcp 5.6.7.8:443 1.2.3.4:5000"), "= GET /\n");
    EXPECT_EQ(command(u"print host tcp 1.2.3.4:5000 5.6.7.8:443"), "error: unrecognized field name 'host'\n");
    EXPECT_EQ(command(u"print prot_data udp 1.2.3.4:5000 5.6.7.8:443"), "error: unrecognized protocol 'udp'\n");
    EXPECT_EQ(command(u"print prot_data tcp nowhere 5.6.7.8:443"), "error: unrecognized endpoint at 'nowhere 5.6.7.8:443'\n");
    EXPECT_EQ(command(u"print prot_data tcp 1.2.3.4:5001 5.6.7.8:443"), "error: connection not found\n");
}

}  // namespace
}  // namespace analyze_test
