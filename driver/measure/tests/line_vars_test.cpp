// line_vars_test.cpp: the line variables of a port through "set": listing,
// limits with "inf", methods by word and number, ranges, IP-rate input and
// output, the bridged inhibit, hidden variables, and their registration
// following the port's section.
#include <gtest/gtest.h>

#include "driver/control/var_table.h"
#include "driver/measure/tests/keeper_fixture.h"

using keeper_test::test_chain;

// Naming the port registers the variables and an empty name takes them away again. The handlers
// are given addresses of keeper fields, so the table must not keep them longer than the section.
TEST(line_vars, exist_only_while_the_port_has_a_section)
{
    test_chain c;
    EXPECT_EQ(c.set("maxrx"), "unknown variable 'maxrx'\n");
    c.name(u"Line-A");
    EXPECT_EQ(c.set("maxrx"), "maxrx = 0\n");
    // Adds a variable by hand under an older name, to show that removal covers this name as well
    // as those registered by naming.
    var_table_insert(c.variables, u"maxrxmss", std::make_unique<var_type_handler<uint32_t>>(&c.keeper->maxiplen, 1,
                                                                                         scan_k));
    c.name(u"");
    EXPECT_EQ(c.set("maxrx"), "unknown variable 'maxrx'\n");
    EXPECT_EQ(c.set("maxrxmss"), "unknown variable 'maxrxmss'\n");   // an older name goes too
    EXPECT_TRUE(c.variables.map.empty());
}

// The rows run in order on one chain, so each starts from what the earlier ones stored. A refused
// value answers "bad value." and leaves the variable alone.
TEST(line_vars, assignments_answer_and_store_as_each_handler_says)
{
    test_chain c;
    c.name(u"Line-A");
    struct row {
        std::string args, reply;
    };
    // The case of a suffix matters: 16k is 16 * 1000, but 3K is 3 * 1024 = 3072. Words for methods
    // and media must match in case too. In the unit text 12345678 / 1048576 gives 11.77M.
    const row rows[] = {
        {"rx_limit inf", "rx_limit = inf\n"},
        {"rx_limit 16k", "rx_limit = 16000\n"},
        {"tx_limit 0x10", "tx_limit = 16\n"},
        {"method raw_ip", "method = raw_ip (5)\n"},
        {"method 9", "method = bridged_over_aal5 (9)\n"},
        {"method 0", "bad value.\n"},
        {"method 13", "bad value.\n"},
        {"method Raw_ip", "bad value.\n"},
        {"avg_time 33554", "avg_time = 33554\n"},
        {"avg_time 33555", "bad value.\n"},
        {"avg_time 0", "bad value.\n"},
        {"reg_id 2", "reg_id = 2\n"},
        {"reg_id 4", "bad value.\n"},
        {"medium vdsl", "medium = vdsl (12)\n"},
        {"medium Isdn", "bad value.\n"},
        // The unit text has four significant digits and no blank before a letter.
        {"volrx 3K", "volrx = 3072 (3072)\n"},
        {"volrx 5", "volrx = 5 (5)\n"},
        {"volrx 12345678", "volrx = 12345678 (11.77M)\n"},
        {"variance 2K", "variance = 2048\n"},
        {"net_talk_bcast 192.168.1.255", "net_talk_bcast = 192.168.1.255\n"},
    };
    for (const row& r : rows)
        EXPECT_EQ(c.set(r.args), r.reply) << r.args;
    // These values are what the last accepted rows left: 16k came after inf, and medium vdsl
    // replaced method 9 with 12.
    EXPECT_EQ(c.keeper->rx_limit, 16000u);
    EXPECT_EQ(c.keeper->avg_time, 2000000u);   // medium vdsl chose 2 s after 33554 ms
    EXPECT_EQ(c.keeper->method(), 12u);
    EXPECT_EQ(c.keeper->reg_id, 2u);
    c.set("rx_limit inf");
    // "inf" is stored as the largest 32-bit value, so a limit needs no separate flag for being
    // off.
    EXPECT_EQ(c.keeper->rx_limit, 4294967295u);
    c.set("avg_time 33554");
    // Milliseconds are multiplied by 1000 for storage.
    EXPECT_EQ(c.keeper->avg_time, 33554000u);
}

// The keeper stores line rates, and -ip converts on the way in and on the way out. With pppoe,
// 100000 is stored as 107812. Whole numbers lose the fraction, so converting back gives 99999, one
// less than was typed.
TEST(line_vars, speeds_read_and_print_as_ip_rates_with_the_ip_option)
{
    test_chain c;
    c.name(u"Line-A");
    c.set("method pppoe");
    c.keeper->maxiplen = 500;   // below 1024: the conversions use 1024
    // The answer prints with the same option: the IP rate again.
    EXPECT_EQ(c.set("-ip maxrx 100000"), "maxrx = 99999\n");
    EXPECT_EQ(c.keeper->maxrx, 107812u);
    // Without the option the stored line rate is shown and taken as it is.
    EXPECT_EQ(c.set("maxrx"), "maxrx = 107812\n");
    EXPECT_EQ(c.set("-ip maxrx"), "maxrx = 99999\n");
    EXPECT_EQ(c.set("maxtxraw 5000"), "maxtxraw = 5000\n");
}

// The variable works against the flag: 0 lets the port count as bridged and a nonzero value clears
// is_bridged. The block is filled first, as a routed port whose address and router both lie in
// 81.2.3.x.
TEST(line_vars, inhibit_bridged_clears_the_ports_bridged_flag)
{
    test_chain c;
    c.name(u"Line-A");
    c.block.is_routed = 1;
    c.block.ip_addr.b = {81, 2, 3, 4};
    c.block.router_ip.b = {81, 2, 3, 1};
    EXPECT_EQ(c.set("inhibit_bridged 0"), "inhibit_bridged = 0\n");
    EXPECT_EQ(c.block.is_bridged, 1);
    // Any nonzero number is stored as true, so 2 is answered with 1.
    EXPECT_EQ(c.set("inhibit_bridged 2"), "inhibit_bridged = 1\n");
    EXPECT_TRUE(c.keeper->inhibit_bridged);
    EXPECT_EQ(c.block.is_bridged, 0);
}

TEST(line_vars, hidden_ones_are_listed_only_with_the_hidden_option)
{
    test_chain c;
    c.name(u"Line-A");
    const std::string plain = c.set(""), hidden = c.set("-hidden");
    // Adds the whole plain listing to the message of a failing check below.
    SCOPED_TRACE(plain);
    for (const char* name : {"time_used_authoritative", "select_max_ip_dest", "select_max_ip_len",
                             "select_ip_overhead", "select_ip_overhead_cnt"}) {
        // The blank after the name keeps select_ip_overhead from matching select_ip_overhead_cnt.
        // Hidden variables are marked with "*=" in the listing.
        EXPECT_EQ(plain.find(std::string(name) + " "), std::string::npos) << name;
        EXPECT_NE(hidden.find(std::string(name) + " *= "), std::string::npos) << name;
    }
    for (const char* line : {"maxrx = 0\n", "rx_limit = inf\n", "medium = adaptive (0)\n", "method = adaptive (8)\n",
                             "avg_time = 4000\n", "reg_id = 3\n", "perf = 0\n"})
        EXPECT_NE(plain.find(line), std::string::npos) << line;
}

TEST(line_vars, perf_points_the_keepers_display_at_the_ports_trace)
{
    cl::tracer port_trace;
    // The keeper gets the address of this pointer and switches the window's display by writing
    // through it. Both locals are declared before the chain and so outlive its keeper.
    cl::tracer* window_display = nullptr;
    test_chain c;
    c.owned = std::make_unique<stat_keeper>(&c, &port_trace, &window_display);
    // The raw pointer has to follow the new keeper, and this must happen before the port is named,
    // since naming registers the variables for the keeper.
    c.keeper = c.owned.get();
    c.name(u"Line-A");
    EXPECT_EQ(c.set("perf 1"), "perf = 1\n");
    EXPECT_EQ(c.keeper->perf_sink, &port_trace);
    EXPECT_EQ(c.set("wperf 1"), "wperf = 1\n");
    EXPECT_EQ(window_display, &port_trace);
    // Turning a display off sets its pointer back to null.
    c.set("perf 0");
    c.set("wperf 0");
    EXPECT_EQ(c.keeper->perf_sink, nullptr);
    EXPECT_EQ(window_display, nullptr);
}
