// prioritize_test.cpp: the prioritize command on a port's live connections
// and its temporary entries, and the entries given to connections that
// start later.
#include "driver/classify/rules/prioritize.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "driver/classify/lists/prog_table.h"
#include "driver/classify/rules/temp_prio.h"
#include "driver/classify/rules/tests/class_set_fixture.h"
#include "driver/control/driver_clock.h"

namespace {

using namespace classify_test;

cl::dual_ip_adr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return cl::dual_ip_adr::from(cl::ip_adr{{a, b, c, d}}); }

// head fills the front bytes and last goes into the sixteenth, so {0x20, 0x01, 0x0d, 0xb8} with 1
// gives 2001:db8::1. The bytes between keep the default of dual_ip_adr, and the match on
// 2001:db8::2 further down relies on them being zero.
cl::dual_ip_adr v6(std::initializer_list<uint8_t> head, uint8_t last)
{
    cl::dual_ip_adr a;
    std::copy(head.begin(), head.end(), a.b.begin());
    a.b[15] = last;
    return a;
}


// Gets the numeric id by turning a one-name list into a bit set and returning the first set bit.
// The scan starts at prog_first_free_id, so lower ids are not reported, and 0 means that no bit
// was found.
uint32_t program_id(const std::string& name)
{
    const prog_bit_set bits = prog_list_to_bits(std::vector<std::string>{name}, nullptr, false);
    for (uint32_t id = prog_first_free_id; id < bits.size(); ++id)
        if (bits.test(id))
            return id;
    return 0;
}

// The three connections share both addresses and the remote port, so only protocol, state and
// local port tell them apart. The references point at records made in the base's analysis, which
// exists before these members are initialized.
struct prio_port : class_sets {
    traffic_class* web = nullptr;
    traffic_class* low = nullptr;
    tcp_con& https;
    tcp_con& setup;
    udp_con& dns;
    prio_port()
        : https(add_tcp_con(analysis, v4(192, 168, 1, 10), 50000, v4(10, 0, 0, 2), 443)),
          setup(add_tcp_con(analysis, v4(192, 168, 1, 10), 50001, v4(10, 0, 0, 2), 443)),
          dns(add_udp_con(analysis, v4(192, 168, 1, 10), 50002, v4(10, 0, 0, 2), 443))
    {
        // Both classes must exist before the lookups below, since the tests compare the
        // connections' class pointers with web and low.
        command("class web -prio 5");
        command("class low -prio -3");
        web = limit_set_find_class(*regular, u"web");
        low = limit_set_find_class(*regular, u"low");
        https.state = tcp_state_open;
        https.cls = &regular->default_class;
        setup.cls = &regular->default_class;   // not open yet
        dns.cls = &regular->default_class;
    }
};

TEST(prioritize, the_command_and_its_entries)
{
    prio_port port;
    port.https.l7 = 44;   // SSL_C_Bulk
    // The pattern ignores case: *BULK fits SSL_C_Bulk. One entry is stored even though the command
    // has already changed the live connection.
    EXPECT_EQ(port.command("prio prot *BULK low"), "changed priority on 1 connection\n1 entry added, 1 entry total\n");
    EXPECT_EQ(port.https.cls, port.low);
    // The class from before the command is kept here, which is what lets "none" put it back later.
    EXPECT_EQ(port.https.saved_cls, &port.regular->default_class);
    EXPECT_TRUE(port.https.temp_prio);
    EXPECT_EQ(port.command("prio show"), "prot *BULK low\n1 entry\n");
    // The same description again: modified; the oldest saved class stays.
    EXPECT_EQ(port.command("prioritize prot *BULK Web"), "changed priority on 1 connection\n1 entry modified, 1 entry total\n");
    EXPECT_EQ(port.https.cls, port.web);
    EXPECT_EQ(port.https.saved_cls, &port.regular->default_class);
    // The entry shows the class name as it was typed, "Web", although it was resolved to the class
    // created as "web".
    EXPECT_EQ(port.command("prioritise show"), "prot *BULK Web\n1 entry\n");
    EXPECT_EQ(port.command("prio prot *BULK none"), "restored priority on 1 connection\n1 entry removed, 0 entries total\n");
    EXPECT_EQ(port.https.cls, &port.regular->default_class);
    EXPECT_EQ(port.https.saved_cls, nullptr);
    // The connection is counted again although its saved class is already null, so the number
    // tells how many connections the description fits, not how many changed.
    EXPECT_EQ(port.command("prio prot *BULK none"), "restored priority on 1 connection\n0 entries removed, 0 entries total\n");
    EXPECT_EQ(port.command("prio show"), "0 entries\n");
    // An unknown class is refused as a whole: the next line shows that no entry was left behind.
    EXPECT_EQ(port.command("prio prot *BULK nothere"), "class name2 'nothere' not found\n");
    EXPECT_EQ(port.command("prio show"), "0 entries\n");
    port.command("prio prot x low");
    port.command("prio prot y low");
    EXPECT_EQ(port.command("prio clear"), "2 entries removed\n");
    EXPECT_EQ(port.command("prio clear"), "0 entries removed\n");
    EXPECT_EQ(port.command("limit prio show"), "0 entries\n");
}

TEST(prioritize, addresses_pick_tcp_or_udp_and_only_open_tcp)
{
    prio_port port;
    // setup has the same addresses and remote port but is not open, and dns is UDP, so the count
    // is 1 and both keep the default class.
    EXPECT_EQ(port.command("prio tcp 192.168.1.10:* *:443 low"),
              "changed priority on 1 connection\n1 entry added, 1 entry total\n");
    EXPECT_EQ(port.https.cls, port.low);
    EXPECT_EQ(port.setup.cls, &port.regular->default_class);
    EXPECT_EQ(port.dns.cls, &port.regular->default_class);
    // The quotes belong to the command line only; the listing below shows the address without
    // them. A UDP connection needs no open state to be changed.
    EXPECT_EQ(port.command("prio udp \"192.168.1.10:*\" *:443 web"),
              "changed priority on 1 connection\n1 entry added, 2 entries total\n");
    EXPECT_EQ(port.dns.cls, port.web);
    // A description that fits no live connection is still stored, because entries also serve
    // connections that start later.
    EXPECT_EQ(port.command("prio udp *:1 *:2 web"), "changed priority on 0 connections\n1 entry added, 3 entries total\n");
    EXPECT_EQ(port.command("prio show"),
              "tcp 192.168.1.10:* *:443 low\nudp 192.168.1.10:* *:443 web\nudp *:1 *:2 web\n3 entries\n");
    // "clear" leaves the connections' classes alone.
    port.command("prio clear");
    EXPECT_EQ(port.https.cls, port.low);
}

TEST(prioritize, ipv6_endpoints_are_matched_in_brackets)
{
    prio_port port;
    tcp_con& c6 = add_tcp_con(port.analysis, v6({0x20, 0x01, 0x0d, 0xb8}, 1), 50000, v6({0x20, 0x01, 0x0d, 0xb8}, 2), 443);
    c6.state = tcp_state_open;
    c6.cls = &port.regular->default_class;
    // The brackets keep the colons of the address apart from the one before the port. The
    // fixture's https connection also has remote port 443 but an IPv4 address, so only c6 is
    // counted.
    EXPECT_EQ(port.command("prio tcp * [2001:db8::2]:443 web"),
              "changed priority on 1 connection\n1 entry added, 1 entry total\n");
    EXPECT_EQ(c6.cls, port.web);
    // The entry is listed with its opening bracket escaped by one backslash, which the C++ literal
    // has to double.
    EXPECT_EQ(port.command("prio show"), "tcp * \\[2001:db8::2]:443 web\n1 entry\n");
}

TEST(prioritize, usage_for_wrong_words)
{
    prio_port port;
    const std::string usage = port.command("prio");
    // rfind with position 0 can only find the text at the very start, so this is a prefix check.
    EXPECT_EQ(usage.rfind("usage:\n   prioritize tcp <local> <remote> <class>\n", 0), 0u);
    EXPECT_NE(usage.find("examples:\n   prioritize tcp "), std::string::npos);
    // The lines cover an unknown option, too few words, too many words and a keyword in capitals.
    // Unlike class names and patterns, the keyword tcp is case-sensitive.
    for (const char* line : {"prio -?", "prio tcp a b", "prio prot x y z", "prio show x", "prio clear all", "prio TCP a b c"})
        EXPECT_EQ(port.command(line), usage) << line;
    EXPECT_EQ(port.command("prio show"), "0 entries\n");
}

TEST(prioritize, the_least_recently_used_entry_goes_at_the_limit)
{
    prio_port port;
    // Fills the list with p0 to p99, exactly up to its limit of 100.
    for (int i = 0; i < 100; ++i)
        port.command("prio prot p" + std::to_string(i) + " low");
    // Modifying an entry at the limit pushes nothing out, but it moves p3 from its place to the
    // end of the list.
    EXPECT_EQ(port.command("prio prot p3 web"), "changed priority on 0 connections\n1 entry modified, 100 entries total\n");
    // With p3 moved, the list begins p0, p1, p2, p4, p5, p6, p7, so index 6 is p7 and index 9 is
    // p10. Both get the oldest time; the tie is decided by list order, and p7 goes.
    for (size_t i = 0; i < port.regular->temp_prios.size(); ++i)
        port.regular->temp_prios[i]->last_use = i == 6 || i == 9 ? 1 : 5;   // p7 and p10
    EXPECT_EQ(port.command("prio prot new low"),
              "changed priority on 0 connections\n1 entry added, 1 old entry removed, 100 entries total\n");
    const std::string shown = port.command("prio show");
    EXPECT_EQ(shown.find("prot p7 low\n"), std::string::npos);
    EXPECT_NE(shown.find("prot p10 low\n"), std::string::npos);
    EXPECT_NE(shown.find("prot new low\n"), std::string::npos);
}

TEST(prioritize, entries_apply_to_new_connections_first_match_wins)
{
    prio_port port;
    const uint32_t browser = program_id("browser.exe");
    ASSERT_NE(browser, 0u);
    port.command("prio prog BROWSER.exe web");
    // This entry fits the connection below as well, by program and by HTTP_C, so the result
    // depends on the order of the two entries.
    port.command("prio pair browser.exe HTTP_* low");
    udp_con c;
    c.program = uint16_t(browser);
    c.l7 = 2;   // HTTP_C
    c.cls = &port.regular->default_class;
    global_driver_clock.seconds = 1234;
    temp_prio_apply(*port.regular, c);
    EXPECT_EQ(c.cls, port.web);   // the first entry in list order
    EXPECT_EQ(c.saved_cls, &port.regular->default_class);
    EXPECT_EQ(port.regular->temp_prios[0]->last_use, 1234u);
    // The second entry keeps the time 0: the walk stops at the first match and marks only the
    // entry it used.
    EXPECT_EQ(port.regular->temp_prios[1]->last_use, 0u);
    // An entry whose class is gone changes nothing but is used.
    port.command("prio clear");
    // The class has to exist while the entry is added, since unknown names are refused; deleting
    // it afterwards leaves an entry that names a missing class.
    port.command("class gone -prio 1");
    port.command("prio prog browser.exe gone");
    port.command("class gone -D");
    udp_con d;
    d.program = uint16_t(browser);
    global_driver_clock.seconds = 99;
    temp_prio_apply(*port.regular, d);
    EXPECT_EQ(d.cls, nullptr);
    EXPECT_FALSE(d.temp_prio);
    EXPECT_EQ(port.regular->temp_prios[0]->last_use, 99u);
    // The clock is global, so it is set back for the tests that run after this one.
    global_driver_clock.seconds = 0;
}

}  // namespace
