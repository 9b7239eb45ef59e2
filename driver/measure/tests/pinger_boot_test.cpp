// pinger_boot_test.cpp: the pinger's slot step: the initial boot over kinds
// and TTLs in five rounds, the hop search narrowing it, blocked-ping
// reports and the outage histogram, the poor-performance re-boot, pinger
// tests and their picks, window ageing.
#include <gtest/gtest.h>

#include "driver/measure/tests/pinger_fixture.h"

using namespace pinger_test;

namespace {

// A port that connected after its section was named: nothing loaded, no
// boot started yet.
void fresh_start(pinger_chain& c)
{
    c.name(u"L");
    c.pinger->running = false;
    c.pinger->start();
    c.trace.take();
}

// A named port whose pinger watches: the boot that naming the port
// prepares (no settings) is over.
void named_watching(pinger_chain& c)
{
    c.name(u"L");
    c.pinger->boot_round = -1;
    c.pinger->concurrent_test_pings = 1;
}

// Watching with icmp_km3 current, its grace over, its recent window given;
// no automatic burst.
meta_pinger& watching_past_grace(pinger_chain& c, uint64_t sent, uint64_t rcvd)
{
    named_watching(c);
    meta_pinger& m = *c.pinger;
    m.booted = m.bursted = true;
    m.switch_pinger(&c.at(0, 3), true);
    m.grace_time = 0;
    c.at(0, 3).windows[win_recent] = {sent, rcvd};
    return m;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(pinger_boot, a_fresh_named_port_boots_in_five_rounds)
{
    pinger_chain c;
    pinger_vars.auto_burst = false;
    fresh_start(c);
    std::string trace;
    int slots = 0;
    while (slots < 400 && trace.find("pinger boot finished\n") == std::string::npos) {
        c.pinger->boot_step();
        trace += c.trace.take();
        ++slots;
    }
    EXPECT_EQ(trace.rfind("initial pinger boot\n", 0), 0u) << trace;
    ASSERT_NE(trace.find("pinger boot finished\n"), std::string::npos);
    // The first slot starts it with three slots of grace, the last of which
    // probes already; then five rounds over TTL 2..24 (23 slots and the slot
    // that ends the round).
    EXPECT_EQ(slots, 3 + 5 * 24);
    // The two usable kinds (kernel ICMP and UDP) pinged every TTL five times.
    EXPECT_EQ(c.port->sent.size(), size_t(2 * 23 * 5));
    EXPECT_EQ(c.pinger->boot_round, -1);
    EXPECT_EQ(c.pinger->concurrent_test_pings, 1);
    EXPECT_EQ(c.pinger->pinger_name(), "udp_km2");
}

TEST(pinger_boot, answers_narrow_the_boot_search)
{
    pinger_chain c;
    pinger_vars.auto_burst = false;
    fresh_start(c);
    // The destination answers at TTL 4: nothing pings at 4 or beyond.
    c.pinger->note_hop_answer(v4(8, 8, 8, 8), 4, false);
    for (int i = 0; i < 400 && c.pinger->boot_round != -1; ++i)
        c.pinger->boot_step();
    c.pinger->start_boot(true, true);
    c.pinger->note_hop_answer(v4(8, 8, 8, 8), 4, false);
    c.port->sent.clear();
    for (int i = 0; i < 60; ++i)
        c.pinger->boot_step();
    for (const bytes& f : c.port->sent)
        EXPECT_LT(f[14 + 8], 4) << "TTL";
    EXPECT_FALSE(c.port->sent.empty());
}

TEST(pinger_boot, pings_without_answers_are_reported_once_as_blocked)
{
    pinger_chain c;
    pinger_vars.ping_fixed = true;
    named_watching(c);
    c.pinger->switch_pinger(&c.at(0, 3), true);
    c.trace.take();
    std::string trace;
    for (int slot = 0; slot < 30; ++slot) {
        c.pinger->slot_step();
        c.pinger->boot_step();
        const std::string t = c.trace.take();
        trace += t;
        if (slot < 20)
            EXPECT_EQ(t.find("pings seem to get blocked"), std::string::npos) << slot;
    }
    EXPECT_EQ(count_of(trace, "pings seem to get blocked, no ping for 20 slots\n"), 1u) << trace;
}

TEST(pinger_boot, the_outage_histogram_keeps_the_second_largest_run)
{
    pinger_chain c;
    pinger_vars.ping_fixed = true;
    named_watching(c);
    meta_pinger& m = *c.pinger;
    m.switch_pinger(&c.at(0, 3), true);
    const auto run = [&](int slots) {
        for (int i = 0; i < slots; ++i) {
            m.slot_counts[ev_requested] = 1;
            m.boot_step();
        }
        m.slot_counts[ev_requested] = 1;
        m.slot_counts[ev_rcvd_used] = 1;
        m.boot_step();
    };
    run(5);
    EXPECT_EQ(m.max_no_pings, 0u);
    c.trace.take();
    run(40);
    EXPECT_EQ(m.max_no_pings, 5u);
    EXPECT_NE(c.trace.take().find("max_no_pings is now 5\n"), std::string::npos);
    EXPECT_EQ(m.outages.size(), 2u);
}

TEST(pinger_boot, poor_answers_count_down_to_a_reboot)
{
    // Below 75 per cent counts down, above 90 resets, in between nothing.
    struct row {
        uint64_t rcvd;
        int32_t reboot_cnt_after;
    };
    const row rows[] = {{70, 99}, {74, 99}, {75, 100}, {90, 100}, {91, 120}};
    for (const row& r : rows) {
        pinger_chain c;
        meta_pinger& m = watching_past_grace(c, 100, r.rcvd);
        m.reboot_cnt = 100;
        m.boot_step();
        EXPECT_EQ(m.reboot_cnt, r.reboot_cnt_after) << r.rcvd;
    }
}

TEST(pinger_boot, a_reboot_follows_when_the_count_runs_out)
{
    pinger_chain c;
    meta_pinger& m = watching_past_grace(c, 100, 50);
    m.reboot_cnt = 1;
    m.reboot_delay = 120;
    c.trace.take();
    m.boot_step();
    EXPECT_NE(c.trace.take().find("pinger re-boot because of poor performance (recent=50%) for 2 mins\n"),
              std::string::npos);
    EXPECT_EQ(m.boot_round, 0);
    EXPECT_EQ(m.reboot_delay, 240);
    EXPECT_EQ(m.reboot_cnt, 240);
}

TEST(pinger_boot, a_pinger_test_reserves_half_its_picks_for_new_kinds)
{
    pinger_chain c;
    umode_icmp_id = 77;
    meta_pinger& m = *c.pinger;
    // Kinds A (kernel ICMP) four times, then B (user ICMP) and C (kernel UDP).
    const std::pair<int, int> order[] = {{0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 2}, {2, 2}};
    uint32_t bias = 1;
    for (auto [kind, ttl] : order) {
        one_ping_base& p = c.at(kind, ttl);
        p.windows[win_total] = {100, 100};
        p.bias = uint16_t(bias);
        bias += 10;
    }
    m.pinger_test(5, 4);
    EXPECT_EQ(c.at(0, 2).test_credit, 4);
    EXPECT_EQ(c.at(0, 3).test_credit, 4);
    EXPECT_EQ(c.at(0, 4).test_credit, 4);
    EXPECT_EQ(c.at(0, 5).test_credit, 0);
    EXPECT_EQ(c.at(1, 2).test_credit, 4);
    EXPECT_EQ(c.at(2, 2).test_credit, 4);
    EXPECT_EQ(m.concurrent_test_pings, 5);
    EXPECT_EQ(m.test_pinging, 5);
}
