// pinger_family_test.cpp: the pinger table: names, usability by family and
// TTL, scores and the choice of and switch to the best pinger, the hop
// search's lowering of the TTL bounds, the counting of ping events.
#include <gtest/gtest.h>

#include "driver/analyze/ping_answer.h"
#include "driver/measure/tests/pinger_fixture.h"

using namespace pinger_test;

TEST(pinger_family, names_by_kind_and_ttl)
{
    pinger_chain c;
    struct row {
        int kind, ttl;
        const char* name;
    };
    const row rows[] = {{0, 0, "icmp_km0"},  {1, 3, "icmp_um3"},   {2, 3, "udp_km3"},    {3, 24, "udp_um24"},
                        {4, 5, "icmpv6_km5"}, {5, 5, "icmpv6_um5"}, {6, 12, "udpv6_km12"}, {7, 1, "udpv6_um1"}};
    for (const row& r : rows)
        EXPECT_EQ(c.at(r.kind, r.ttl).name(), r.name);
    EXPECT_EQ(c.pinger->pinger_name(), "none");
    EXPECT_EQ(c.pinger->all.size(), 200u);
    EXPECT_EQ(c.pinger->none->ttl, 255);
    EXPECT_EQ(pinger_full_name(7), "udpv6_um");
    EXPECT_EQ(pinger_kind_name(5), "icmpv6");
}

TEST(pinger_family, usable_by_family_registration_and_ttl)
{
    pinger_chain c;
    umode_udp4_port = 0x3412;
    struct row {
        int kind, ttl;
        bool usable;
    };
    const row rows[] = {
        {0, 1, false}, {0, 2, true},  {0, 24, true}, {2, 5, true},  {1, 5, false},   // no identifier registered
        {3, 5, true},  {4, 5, false}, {6, 5, false}, {7, 5, false}, {0, 0, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(c.at(r.kind, r.ttl).usable(), r.usable) << r.kind << " " << r.ttl;
    EXPECT_FALSE(c.pinger->none->usable());
    pinger_vars.ping_udp = false;
    EXPECT_FALSE(c.at(2, 5).usable());
    EXPECT_FALSE(c.at(3, 5).usable());
    EXPECT_TRUE(c.at(0, 5).usable());
    // A LAN port behind no router of its own starts at TTL 3.
    c.block.is_routed = 1;
    c.pinger->update_min_ttl();
    EXPECT_FALSE(c.at(0, 2).usable());
    EXPECT_TRUE(c.at(0, 3).usable());
}

TEST(pinger_family, scores_and_the_best_pinger)
{
    pinger_chain c;
    meta_pinger& m = *c.pinger;
    // Unusable, usable without answers, and with losses and RTTs.
    EXPECT_EQ(m.pinger_score(c.at(4, 5)), 71u + 5 * (5 - 2 + 140));
    EXPECT_EQ(m.pinger_score(c.at(2, 5)), 2u + 5 * (5 - 2 + 120));
    one_ping_base& p = c.at(0, 3);
    p.windows[win_total] = {1000, 500};   // 10 points
    p.windows[win_middle] = {1000, 1000};
    p.windows[win_recent] = {0, 0};       // the middle window stands in
    EXPECT_EQ(m.pinger_score(p), 71u + 5 * (3 - 2 + 90) + 10);
    p.min_rtt = 30000;
    m.base_rtt = 10000;
    EXPECT_EQ(m.pinger_score(p), 3u + 10 + 71 + 20000 / 2000 - 2 + 400);
    // The lowest score wins: the answered pinger (492) before the kernel
    // UDP pinger of the lowest TTL (602).
    m.set_pinger(false);
    EXPECT_EQ(m.pinger_name(), "icmp_km3");
    EXPECT_NE(c.trace.take().find("pinger switched from none to icmp_km3\n"), std::string::npos);
    EXPECT_EQ(m.base_rtt, 30000u);
    // On equal scores the first in table order.
    pinger_vars.ping_udp = false;
    p.windows[win_total] = {0, 0};
    p.min_rtt = 0xFFFFFFFF;
    p.bias = 66;   // 66 + 5 * 121 = 671 = 71 + 5 * 120 of icmp_km2
    m.set_pinger(true);
    EXPECT_EQ(m.pinger_name(), "icmp_km2");
}

TEST(pinger_family, a_switch_needs_more_than_five_points_unless_forced)
{
    pinger_chain c;
    meta_pinger& m = *c.pinger;
    m.switch_pinger(&c.at(2, 10), true);   // 2 + 5 * 128 = 642
    ASSERT_EQ(m.pinger_name(), "udp_km10");
    m.switch_pinger(&c.at(2, 9), false);   // 637: five points better
    EXPECT_EQ(m.pinger_name(), "udp_km10");
    c.at(2, 9).bias = 1;                   // 636: six points better
    m.switch_pinger(&c.at(2, 9), false);
    EXPECT_EQ(m.pinger_name(), "udp_km9");
}

TEST(pinger_family, rtt_history_is_cleared_only_between_ttls_far_apart)
{
    struct row {
        int from_kind, from_ttl, to_kind, to_ttl;
        uint32_t from_rtt, to_rtt;
        bool cleared;
    };
    const row rows[] = {{0, 5, 2, 5, 10000, 90000, false},
                        {0, 5, 0, 6, 30000, 31000, false},
                        {0, 5, 0, 6, 10000, 40000, true}};
    for (const row& r : rows) {
        pinger_chain c;
        one_ping_base& from = c.at(r.from_kind, r.from_ttl);
        one_ping_base& to = c.at(r.to_kind, r.to_ttl);
        from.min_rtt = r.from_rtt;
        to.min_rtt = r.to_rtt;
        to.max_rtt = r.to_rtt + 5000;
        c.pinger->switch_pinger(&from, true);
        c.trace.take();
        // The history holds strong samples of the old pinger (and weak ones).
        stat_keeper& k = *c.keeper;
        slot_record& s = k.history.slots[3];
        s.min_rtt_strong = 12000;
        s.strong_count = 4;
        s.min_rtt_weak = 15000;
        s.weak_count = 1;
        k.mindelay = 11000;
        k.maxdelay = 60000;
        c.pinger->switch_pinger(&to, true);
        EXPECT_EQ(c.trace.take().find("cleared rtts in statistics") != std::string::npos, r.cleared)
            << r.from_rtt << " " << r.to_rtt;
        // Cleared: the old pinger's strong samples count as weak ones, and
        // the new pinger's round trips are the keeper's reference.
        EXPECT_EQ(s.min_rtt_strong, r.cleared ? 0xFFFFFFFFu : 12000u) << r.to_rtt;
        EXPECT_EQ(s.strong_count, r.cleared ? 0u : 4u) << r.to_rtt;
        EXPECT_EQ(s.min_rtt_weak, r.cleared ? 12000u : 15000u) << r.to_rtt;
        EXPECT_EQ(s.weak_count, r.cleared ? 5u : 1u) << r.to_rtt;
        EXPECT_EQ(k.mindelay, r.cleared ? r.to_rtt : 11000u) << r.to_rtt;
        EXPECT_EQ(k.maxdelay, r.cleared ? r.to_rtt + 5000 : 60000u) << r.to_rtt;
    }
}

TEST(pinger_family, answers_lower_the_ttl_bounds)
{
    pinger_chain c;
    meta_pinger& m = *c.pinger;
    m.note_hop_answer(v4(9, 9, 9, 9), 5, false);   // the destination itself at TTL 5
    EXPECT_EQ(m.max_ttl, 4);
    EXPECT_EQ(m.boot_max_ttl, 8);
    EXPECT_EQ(c.trace.take(), "lowered max ping TTL from 24 to 4\n");
    m.note_hop_answer(v4(9, 9, 9, 9), 6, false);
    EXPECT_EQ(m.max_ttl, 4);
    m.note_hop_answer(v4(7, 7, 7, 7), 2, true);   // a router on the way
    EXPECT_EQ(m.max_ttl, 4);
    EXPECT_EQ(m.boot_max_ttl, 5);
    EXPECT_EQ(m.hop_address(false, 2), v4(7, 7, 7, 7));
    EXPECT_FALSE(c.at(0, 5).usable());
    EXPECT_TRUE(c.at(0, 4).usable());
}

TEST(pinger_family, events_count_windows_and_samples)
{
    pinger_chain c;
    meta_pinger& m = *c.pinger;
    m.switch_pinger(&c.at(0, 3), true);
    m.slot_step();   // requested: one echo request leaves
    ASSERT_EQ(c.port->sent.size(), 1u);
    one_ping_base& p = c.at(0, 3);
    EXPECT_EQ(p.counters[ev_requested], 1u);
    EXPECT_EQ(p.windows[win_recent].sent, 100u);
    EXPECT_EQ(c.keeper->ping_cnt, 1u);
    m.pinger_event(0, 3, ev_rcvd_used, false, 25000);
    EXPECT_EQ(p.windows[win_recent].rcvd, 100u);
    EXPECT_EQ(p.min_rtt, 25000u);
    EXPECT_TRUE(p.reached());
    EXPECT_EQ(c.keeper->pong_cnt, 1u);
    // Never more received than sent in a window.
    m.pinger_event(0, 3, ev_rcvd_used, false, 26000);
    EXPECT_EQ(p.windows[win_recent].rcvd, 100u);
    // Events of unknown kinds or TTLs above max_hops are ignored.
    m.pinger_event(9, 3, ev_rcvd, false, 1);
    m.pinger_event(0, 25, ev_rcvd, false, 1);
    EXPECT_EQ(m.totals[ev_rcvd], 0u);
    // A statistics reset keeps the counted flag.
    m.reset_stats();
    EXPECT_TRUE(p.counted());
    EXPECT_EQ(p.counters[ev_requested], 0u);
}

TEST(pinger_family, a_sent_signature_gets_its_flags)
{
    pinger_chain c;
    struct row {
        uint8_t ttl;
        uint32_t payload;
        uint8_t flags;
    };
    const row rows[] = {{1, 0, 0}, {2, 0, 3}, {2, 1400, 1}, {64, 0, 3}};
    for (const row& r : rows) {
        ping_sig s;
        s.ttl = r.ttl;
        s.key = uint64_t(0x1234) << 32 | r.payload;
        c.pinger->on_ping_sent(s);
        EXPECT_EQ(s.flags, r.flags) << int(r.ttl);
    }
}

TEST(pinger_family, settings_select_the_saved_pinger_or_boot)
{
    pinger_chain c;
    c.data_text("[L-ping]\npinger_ttl=4\npinger_type=udp_km\n");
    c.name(u"L");
    c.pinger->load_settings();
    EXPECT_TRUE(c.pinger->loaded);
    EXPECT_EQ(c.pinger->pinger_name(), "udp_km4");
    c.pinger->switch_pinger(&c.at(0, 6), true);
    c.pinger->save_settings();
    EXPECT_NE(c.data_file_text().find("pinger_ttl=6"), std::string::npos);
    EXPECT_NE(c.data_file_text().find("pinger_type=icmp_km"), std::string::npos);

    pinger_chain fresh;
    fresh.data_text("[M-ping]\npinger_ttl=4\npinger_type=nonsense\n");
    fresh.name(u"M");
    fresh.trace.take();
    fresh.pinger->load_settings();
    EXPECT_FALSE(fresh.pinger->loaded);
    EXPECT_TRUE(fresh.pinger->booted);
    EXPECT_EQ(fresh.pinger->boot_round, 0);
    EXPECT_EQ(fresh.pinger->grace_time, 3u);
    EXPECT_NE(fresh.trace.take().find("no settings loaded: pinger boot\n"), std::string::npos);
}
