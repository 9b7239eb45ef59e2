// pinger_commands_test.cpp: the pinger's commands and their replies: help,
// "sethops" (none pinger included), "pinger" by name, kind or full name,
// "pingstat", "pingclear", "pingstate", "pingboot", "ping_hop_ips", "burst"
// and "burstv2"; the automatic burst's start.
#include <gtest/gtest.h>

#include "driver/measure/tests/pinger_fixture.h"

using namespace pinger_test;

// The return value of command says whether the line is passed on: true for help, even though the
// pinger writes its own text first, and true for the unknown word medium. It is false for
// pingclear, which ends here.
TEST(pinger_commands, help_is_passed_on_and_other_words_too)
{
    pinger_chain c;
    var_test::reply r;
    EXPECT_TRUE(c.pinger->command(u"help", r.out()));
    EXPECT_EQ(r.take(),
              "\nping      send an echo request\npinger    set the protocol and TTL for outgoing test pings\n"
              "pingstat  print ping statistics (-clear clears stats after printing)\npingclear  clears ping "
              "statistics\npingboot  cycle thru all pingers to find best protocol and TTL\nsethops   set the TTL "
              "for outgoing test pings\nburst     start a burst of data to check line speed\n");
    EXPECT_TRUE(c.pinger->command(u"medium", r.out()));
    EXPECT_FALSE(c.pinger->command(u"pingclear", r.out()));
    // The exact match also shows that medium wrote nothing, since the reply was last emptied after
    // help.
    EXPECT_EQ(r.take(), "ping statistics cleared.\n");
}

TEST(pinger_commands, sethops_replies)
{
    // The refusals differ by range: 5 is a possible TTL that the none pinger lacks, while 25 and
    // 30 lie above the highest TTL of 24. A word that is no number counts as a missing parameter.
    pinger_chain c;
    struct row {
        std::string line, reply;
    };
    // The none pinger has no TTL row: every TTL is refused.
    const row on_none[] = {{"sethops", "pinger = none\n"},
                           {"sethops 5", "cannot use this TTL for this pinger.\n"},
                           {"sethops 30", "TTL parameter too high.\n"},
                           {"sethops 25", "TTL parameter too high.\n"},
                           {"sethops x", "you must provide a TTL parameter to sethops.\n"}};
    for (const row& r : on_none)
        EXPECT_EQ(c.pinger_command(r.line), r.reply) << r.line;
    // The forced switch skips the score comparison, so the rows below start from udp_km5 for
    // certain.
    c.pinger->switch_pinger(&c.at(2, 5), true);
    // These rows run in order on one chain and build on each other. A new TTL keeps the kind, so 7
    // turns udp_km5 into udp_km7. The refused TTL 1 changes nothing, and the last row reads back
    // the 24 set just before it.
    const row on_udp[] = {{"sethops 7", "pinger = udp_km7\n"},
                          {"sethops 1", "cannot use this TTL for this pinger.\n"},
                          {"sethops 24", "pinger = udp_km24\n"},
                          {"sethops", "pinger = udp_km24\n"}};
    for (const row& r : on_udp)
        EXPECT_EQ(c.pinger_command(r.line), r.reply) << r.line;
}

TEST(pinger_commands, pinger_by_name_kind_or_full_name)
{
    pinger_chain c;
    // udp_um exists in the table but is not usable on this chain, and the refusal leaves the
    // current pinger at none, as the next line shows.
    EXPECT_EQ(c.pinger_command("pinger udp_um"), "pinger not found or not working.\n");
    EXPECT_EQ(c.pinger_command("pinger"), "pinger = none\n");
    EXPECT_EQ(c.pinger_command("pinger udp_km5"), "pinger = udp_km5\n");
    // A value other than 120 is planted so that the check below can tell that choosing a pinger
    // sets the counter back.
    c.pinger->reboot_cnt = 3;
    EXPECT_EQ(c.pinger_command("pinger udp"), "pinger = udp_km5\n");
    EXPECT_EQ(c.pinger->reboot_cnt, 120);
    // A name without a TTL takes over the TTL in use, so icmp_km after udp_km5 becomes icmp_km5.
    EXPECT_EQ(c.pinger_command("pinger icmp_km"), "pinger = icmp_km5\n");
    // Both refusals come from usability and not from spelling: the chain has no IPv6, and TTL 1 is
    // below the lowest usable TTL of 2.
    EXPECT_EQ(c.pinger_command("pinger icmpv6"), "pinger not found or not working.\n");
    EXPECT_EQ(c.pinger_command("pinger udp_km1"), "pinger not found or not working.\n");
}

TEST(pinger_commands, pingstat_without_counts_and_with_rows)
{
    pinger_chain c;
    c.block.interface_mac = cl::eth_adr{{2, 0, 0, 0, 0, 1}};
    const std::string empty = c.pinger_command("pingstat");
    // rfind with position 0 tests for a prefix: the message must open the reply, not merely occur
    // in it.
    EXPECT_EQ(empty.rfind("No stats for any pinger.\n", 0), 0u) << empty;
    // The 255 is the TTL of the none pinger itself. No ports are printed here, unlike in the line
    // for udp_km3 further down.
    EXPECT_NE(empty.find("Ping src/dst:          192.168.1.10 to 8.8.8.8, ttl 255, pinger none\n"),
              std::string::npos)
        << empty;
    EXPECT_NE(empty.find("Ethernet src/dst:      "), std::string::npos);
    EXPECT_NE(empty.find(" to ???\n"), std::string::npos) << empty;

    c.pinger->switch_pinger(&c.at(2, 3), true);
    // One slot step sends a request, which gives udp_km3 a count and so a row in the table. The
    // hop answer noted next supplies the address shown with it.
    c.pinger->slot_step();
    c.pinger->note_hop_answer(v4(10, 0, 0, 1), 3, true);
    const std::string t = c.pinger_command("pingstat -clear");
    EXPECT_NE(t.find("name"), std::string::npos);
    EXPECT_NE(t.find("rcvd-used"), std::string::npos);
    EXPECT_NE(t.find("*udp_km3"), std::string::npos) << t;
    EXPECT_NE(t.find("10.0.0.1"), std::string::npos) << t;
    EXPECT_NE(t.find("Ping src/dst:          192.168.1.10:46327 to 8.8.8.8:25903, ttl 3, pinger udp_km3\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(c.at(2, 3).counters[ev_requested], 0u);   // cleared after printing
}

TEST(pinger_commands, state_boot_and_hop_list)
{
    pinger_chain c;
    // In a fresh chain boot_round is -1, which stands for no boot running; 0 is the first round.
    EXPECT_EQ(c.pinger_command("pingstate"),
              "loaded = 0\nbooted = 0\nbursted = 0, manual_burst = 0\nboot_round = -1, boot_stage = 0\n"
              "concurrent_test_pings = 1\ntest_pinging = -1\nswitch_pinger_cnt = 0\nactivity_cnt = 120\n"
              "reboot_cnt = 120, reboot_delay = 120\ngrace_time = 30\nburst in progress = 0\n");
    EXPECT_EQ(c.pinger_command("pingboot"), "pinger boot started.\n");
    EXPECT_EQ(c.pinger->boot_round, 0);
    // Starting the boot by hand drops grace_time from the 30 printed above to 0 and doubles
    // reboot_delay from 120 to 240.
    EXPECT_EQ(c.pinger->grace_time, 0u);
    EXPECT_EQ(c.pinger->reboot_delay, 240);
    // No real answers arrive in this test, so the counted flag is set by hand on the TTLs whose
    // addresses are noted below.
    for (int ttl : {2, 3, 7})
        c.at(0, ttl).flags |= one_ping_base::f_counted;
    // The address at TTL 3 is noted before the one at TTL 2 to show that the list does not follow
    // the order of arrival.
    c.pinger->note_hop_answer(v4(10, 0, 0, 2), 3, true);
    c.pinger->note_hop_answer(v4(10, 0, 0, 1), 2, true);
    c.pinger->note_hop_answer(v4(80, 1, 1, 1), 7, true);
    // Without an argument the address noted at TTL 7 is left out; with 12 it is listed as well.
    EXPECT_EQ(c.pinger_command("ping_hop_ips"), "10.0.0.1 10.0.0.2\n");
    EXPECT_EQ(c.pinger_command("ping_hop_ips 12"), "10.0.0.1 10.0.0.2 80.1.1.1\n");
}

TEST(pinger_commands, burst_replies)
{
    pinger_chain c;
    c.block.ip_addr = {};
    EXPECT_EQ(c.pinger_command("burst"), "ip_addr still unknown\n");
    c.block.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
    // Any round from 0 up means a boot is running. The command then only leaves a request behind:
    // it clears bursted and sets manual_burst, which auto_burst_check honours even when the send
    // speed is settled.
    c.pinger->boot_round = 2;
    c.pinger->bursted = true;
    EXPECT_EQ(c.pinger_command("burst"), "burst will start after pinger boot has finished.\n");
    EXPECT_FALSE(c.pinger->bursted);
    EXPECT_TRUE(c.pinger->manual_burst);
    c.pinger->boot_round = -1;
    // Hops known only at private addresses: the burst ends at once.
    c.pinger->note_hop_answer(v4(192, 168, 1, 1), 2, true);
    // Emptying the trace here keeps earlier messages out of the text searched below.
    c.trace.take();
    EXPECT_EQ(c.pinger_command("burst"), "burst started.\n");
    const std::string t = c.trace.take();
    EXPECT_NE(t.find("burst: using icmp_km"), std::string::npos) << t;
    EXPECT_NE(t.find("burst: no hop answered yet!\n"), std::string::npos) << t;
    // A burst is counted when it starts, even if it finds no hop to use and ends at once.
    EXPECT_EQ(c.keeper->burst_cnt, 1u);
    // The ended burst stays allocated until its posted exit has run, which is why a second command
    // is still refused.
    ASSERT_NE(c.pinger->burst, nullptr);
    EXPECT_EQ(c.pinger_command("burst"), "burst already in progress.\n");
    // The posted exit frees it and asks for the line's status.
    ASSERT_FALSE(c.port->posted.empty());
    // The fake port only stores posted jobs, so the test runs the exit itself: first is the
    // function, second its data.
    c.port->posted.back().first(c.port->posted.back().second, 0);
    EXPECT_EQ(c.pinger->burst, nullptr);
    EXPECT_NE(c.trace.take().find("burst: exit\n"), std::string::npos);
    ASSERT_EQ(c.port->commands.size(), 1u);
    EXPECT_EQ(c.port->commands[0], u"speed");
}

namespace {

// A regulator whose settled test answers as told.
struct told_regulator final : regulator_base {
    told_regulator() : regulator_base(nullptr) {}
    void regulator_step(regulator_line&) override {}
    bool is_settled(const regulator_line&) const override { return settled; }
    // Each row sets this through a raw pointer, because the keeper owns the regulator by then.
    bool settled = true;
};

}  // namespace

TEST(pinger_commands, the_automatic_burst_starts_only_while_the_send_speed_is_unsettled_or_one_was_asked_for)
{
    struct row {
        bool has_regulator, settled, manual;
        uint32_t burst_cnt;
        bool starts;
    };
    // A manual request starts the burst in any case. Otherwise the count must be below the limit
    // and no regulator may report a settled speed: the fifth row is unsettled but fails on its
    // count of 3, and the sixth differs only in manual and starts.
    const row rows[] = {
        {true, false, false, 0, true},   // calibrating: the burst finds the line
        {true, true, false, 0, false},   // the regulator already settled the send speed
        {true, true, true, 0, true},     // "burst" during the boot asked for one
        {false, false, false, 0, true},  // nothing settled a port without a regulator
        {true, false, false, 3, false},  // three bursts on this link already
        {true, false, true, 3, true},
    };
    for (const row& r : rows) {
        pinger_chain c;
        told_regulator* reg = nullptr;
        if (r.has_regulator) {
            auto owned = std::make_unique<told_regulator>();
            // The pointer has to be taken before the move, which leaves owned empty.
            reg = owned.get();
            reg->settled = r.settled;
            c.keeper->regulator = std::move(owned);
        } else {
            c.keeper->regulator.reset();
        }
        c.keeper->burst_cnt = r.burst_cnt;
        c.pinger->manual_burst = r.manual;
        c.pinger->boot_round = -1;
        // With only a private hop address known, a started burst ends at once, so each row needs
        // just its exit job run.
        c.pinger->note_hop_answer(v4(192, 168, 1, 1), 2, true);
        c.trace.take();
        c.pinger->auto_burst_check();
        const std::string t = c.trace.take();
        EXPECT_EQ(t.find("auto burst activated\n") != std::string::npos, r.starts)
            << r.has_regulator << r.settled << r.manual << r.burst_cnt << "\n" << t;
        EXPECT_EQ(c.pinger->burst != nullptr, r.starts);
        // The job is copied and removed before it runs, so that anything it posts is neither lost
        // nor removed in its place. Running it frees the burst before the chain goes away.
        while (!c.port->posted.empty()) {   // the burst's exit
            auto job = c.port->posted.back();
            c.port->posted.pop_back();
            job.first(job.second, 0);
        }
    }
}

TEST(pinger_commands, burstv2_needs_the_service)
{
    pinger_chain c;
    // The chain sets up no service, so the command is answered with the error whatever its two
    // arguments are.
    EXPECT_EQ(c.pinger_command("burstv2 a b"), "service not active or communication broken!\n");
}
