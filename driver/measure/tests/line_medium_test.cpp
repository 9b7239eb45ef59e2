// line_medium_test.cpp: the "medium" command and the method switch: words,
// numbers, help, the checked speeds, the re-expressed rates and the trace.
#include <gtest/gtest.h>

#include "driver/measure/line_medium.h"
#include "driver/measure/tests/keeper_fixture.h"

using keeper_test::test_chain;

namespace {
const std::string status_umts = "medium = 3g (11)\nmethod = raw_ip (5)\navg_time = 4000\n";
const std::string status_isdn = "medium = isdn (5)\nmethod = isdn (3)\navg_time = 500\n";
}

TEST(line_medium, command_answers)
{
    struct row {
        std::string line, reply;
    };
    const row rows[] = {
        {"medium umts", status_umts},
        {"medium 12", "medium = vdsl (12)\nmethod = vdsl (12)\navg_time = 2000\n"},
        {"medium 13", "unknown medium.\n"},
        {"medium Isdn", "unknown medium.\n"},
        {"medium -?", medium_help},
        {"medium /?", medium_help},
        // Without a stored section the port chose the adaptive defaults.
        {"medium", "medium = adaptive (0)\nmethod = adaptive (8)\navg_time = 4000\n"},
        {"medium isdn 0", "unrecognized downstream speed.\n" + status_isdn},
        {"medium isdn 16M / fast", "unrecognized upstream speed.\n" + status_isdn},
        {"medium isdn 16M/1M", status_isdn},
        {"medium dsl", "medium = dsl_pppoe (1)\nmethod = pppoe (1)\navg_time = 2000\n"},
    };
    for (const row& r : rows) {
        test_chain c;
        c.name(u"Line-A");
        EXPECT_EQ(c.command(r.line), r.reply) << r.line;
    }
}

TEST(line_medium, command_needs_the_section)
{
    test_chain c;
    EXPECT_EQ(c.command("medium umts"), "cannot perform command; section name still unknown.\n");
    EXPECT_EQ(c.keeper->medium, 0);
}

TEST(line_medium, method_switch_keeps_the_ip_meaning_of_the_rates_and_traces)
{
    keeper_test::trace_capture trace;
    test_chain c;
    stat_keeper& k = *c.keeper;
    k.maxiplen = 1500;
    EXPECT_TRUE(method_switch(k, 8, 0, 3));
    EXPECT_EQ(trace.take(), "");   // the same method: nothing
    k.maxrx = k.estimator->ip_to_line_rate(1, 100000, 1500);
    k.maxtxacked = k.estimator->ip_to_line_rate(0, 50000, 1500);
    k.maxtxraw = k.estimator->ip_to_line_rate(0, 60000, 1500);
    EXPECT_TRUE(method_switch(k, 5, 1500, 1));
    EXPECT_EQ(trace.take(), "Switch to method 5 (1500 1)\n");
    // Raw IP: line rates are IP rates, within a byte of the conversions' rounding.
    EXPECT_NEAR(k.maxrx, 100000, 1);
    EXPECT_NEAR(k.maxtxacked, 50000, 1);
    EXPECT_NEAR(k.maxtxraw, 60000, 1);
    const uint32_t rx = k.maxrx;
    EXPECT_FALSE(method_switch(k, 13, 0, 3));
    EXPECT_EQ(trace.take(), "Switch to method 13 (0 3)\nunknown space_method 13\n");
    EXPECT_EQ(k.method(), 5u);
    EXPECT_EQ(k.maxrx, rx);
}
