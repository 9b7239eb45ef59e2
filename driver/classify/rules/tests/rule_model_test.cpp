// rule_model_test.cpp: the condition model: what preparation makes of each
// port-dependent condition (the filter's flags and lists), and the match of
// the direction, port, class, manual and chance conditions.
#include "driver/classify/rules/rule_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "driver/classify/rules/rule_header.h"
#include "driver/classify/rules/traffic_class.h"
#include "driver/classify/rules/traffic_filter.h"
#include "driver/classify/rules/tests/classify_fixture.h"

namespace {

using namespace classify_test;

// The outcome of preparing a filter with a single condition, gathered into one value so that a row
// compares with one EXPECT_EQ.
struct prepared {
    // not_rx and not_tx mean that the filter cannot match in that direction, and in every row off
    // goes with both being true. in_rx and in_tx mean that the condition is in that direction's
    // list and still has to be tested per packet. A condition known to hold is left out: plain rx
    // is absent from the receive list but sets not_tx.
    bool off, not_rx, not_tx, in_rx, in_tx, set;
    bool operator==(const prepared&) const = default;
};

// GoogleTest finds this by the argument's type and prints the named fields on a mismatch, so it
// has to stay in the same namespace as prepared.
std::ostream& operator<<(std::ostream& o, const prepared& p)
{
    return o << "off " << p.off << " not_rx " << p.not_rx << " not_tx " << p.not_tx << " in_rx " << p.in_rx
             << " in_tx " << p.in_tx << " set " << p.set;
}

// Each row prepares a filter holding one condition and checks what is settled in advance by the
// port, the switches and neg. For example, wan on a routed port turns the filter off, while on the
// other port it always holds and leaves both lists empty.
TEST(rule_preparation, each_port_condition_gives_its_flags_and_lists)
{
    driver_switches sw;
    stat_info routed{}, ppp{};
    // Both bits are set, so the negated bridged row cannot be settled from is_routed alone and
    // keeps its condition in both lists for the match to decide.
    routed.is_routed = 1;
    routed.is_bridged = 1;
    traffic_class user, drop;
    // A filter that leads to a drop class does not get set, even with a per-connection condition:
    // the same dport gives set for user and not for drop.
    drop.is_drop = true;
    using maker = std::function<std::unique_ptr<rule_base>()>;
    struct row {
        std::string what;
        maker make;
        bool neg, is_routed, firewall;
        prepared expect;
        // Last and defaulted, so that only the drop row has to name it.
        bool to_drop = false;
    };
    auto mk = [](auto f) { return maker(f); };
    const auto rx = mk([] { return std::make_unique<rule_rx>(); });
    const auto tx = mk([] { return std::make_unique<rule_tx>(); });
    const auto wan = mk([] { return std::make_unique<rule_wan>(); });
    // The rule holds a pointer to routed even in the ppp rows. Their different results show that
    // preparation goes by the rule_port passed to it and not by this pointer.
    const auto bridged = mk([&] { return std::make_unique<rule_bridged>(&routed); });
    const auto eth = mk([] { return std::make_unique<rule_eth>(); });
    const auto fw = mk([] { return std::make_unique<rule_fw>(); });
    const auto user1 = mk([] { return std::make_unique<rule_user1>(); });
    const auto force = mk([] { return std::make_unique<rule_force_set_class>(); });
    const auto rand = mk([] { return std::make_unique<rule_rand>(10, 3); });
    const auto length = mk([] { return std::make_unique<rule_length>(0, 100); });
    const auto dport = mk([] { return std::make_unique<rule_dport>(80, 80); });
    const auto no_ports = mk([] { return std::make_unique<rule_multi_dport>(std::vector<u32_range>{}); });
    //                                            off    nrx    ntx    inrx   intx   set
    const row rows[] = {
        {"rx", rx, false, true, false, {false, false, true, false, true, true}},
        {"!rx", rx, true, true, false, {false, true, false, true, false, true}},
        {"tx", tx, false, true, false, {false, true, false, true, false, true}},
        {"!tx", tx, true, true, false, {false, false, true, false, true, true}},
        {"wan routed", wan, false, true, false, {true, true, true, true, true, false}},
        {"wan ppp", wan, false, false, false, {false, false, false, false, false, true}},
        {"!wan routed", wan, true, true, false, {false, false, false, false, false, true}},
        {"!wan ppp", wan, true, false, false, {true, true, true, true, true, false}},
        {"bridged routed", bridged, false, true, false, {true, true, true, true, true, false}},
        {"bridged ppp", bridged, false, false, false, {false, false, false, false, false, true}},
        {"!bridged routed", bridged, true, true, false, {false, false, false, true, true, true}},
        {"!bridged ppp", bridged, true, false, false, {true, true, true, true, true, false}},
        {"eth", eth, false, true, false, {false, false, false, false, false, true}},
        {"!eth", eth, true, true, false, {true, true, true, true, true, false}},
        {"fw on", fw, false, true, true, {false, false, false, false, false, false}},
        {"fw off", fw, false, true, false, {true, true, true, true, true, false}},
        {"!fw on", fw, true, true, true, {true, true, true, true, true, false}},
        {"!fw off", fw, true, true, false, {false, false, false, false, false, false}},
        {"user1 off", user1, false, true, false, {true, true, true, true, true, false}},
        {"force-set-class", force, false, true, false, {false, false, false, false, false, true}},
        {"rand", rand, false, true, false, {false, false, false, true, true, false}},
        {"length", length, false, true, false, {false, false, false, true, true, false}},
        {"dport", dport, false, true, false, {false, false, false, true, true, true}},
        {"dport to drop", dport, false, true, false, {false, false, false, true, true, false}, true},
        {"empty port list", no_ports, false, true, false, {true, true, true, true, true, false}},
        {"!empty port list", no_ports, true, true, false, {false, false, false, true, true, true}},
    };
    for (const row& r : rows) {
        // Has to be set before the prepare call, which reads the switch: with it off, plain fw
        // turns the filter off, and negated fw is known to hold.
        sw->firewall = r.firewall;
        traffic_filter f;
        f.cls = r.to_drop ? &drop : &user;
        auto rule = r.make();
        // neg is set before add, because add takes ownership of the rule, and because preparation
        // depends on it.
        rule->neg = r.neg;
        f.add(std::move(rule));
        traffic_filter_prepare(f, rule_port{r.is_routed ? &routed : &ppp});
        // The filter holds one condition, so a list size of 1 means that the condition is in the
        // list. The values follow the order of prepared's fields.
        const prepared got{f.off, f.not_rx, f.not_tx, f.rx_list.size() == 1, f.tx_list.size() == 1, f.set};
        EXPECT_EQ(got, r.expect) << r.what;
    }
}

// One condition that varies by packet is enough to clear set: dport alone would allow it, but rand
// does not. The forcing condition overrides that.
TEST(rule_preparation, set_needs_every_condition_per_connection_or_a_force)
{
    traffic_class user;
    traffic_filter f;
    f.cls = &user;
    f.add(std::make_unique<rule_dport>(80, 80));
    f.add(std::make_unique<rule_rand>(2, 1));
    traffic_filter_prepare(f, rule_port{});
    EXPECT_FALSE(f.set);
    f.add(std::make_unique<rule_force_set_class>());
    // Prepares the same filter a second time. The list size of 2 below, for dport and rand, also
    // shows that preparation rebuilds the lists; appending to the old ones would give 4.
    traffic_filter_prepare(f, rule_port{});
    EXPECT_TRUE(f.set);
    EXPECT_EQ(f.tx_list.size(), 2u);   // the force is in neither list
}

TEST(rule_direction, rx_and_tx_follow_the_direction_bit)
{
    packet sent(tcp4(1000, 80)), received(tcp4(80, 1000), true);
    rule_rx rx;
    rule_tx tx;
    EXPECT_TRUE(matches(rx, received.info()));
    EXPECT_FALSE(matches(rx, sent.info()));
    EXPECT_TRUE(matches(tx, sent.info()));
    rx.neg = 1;
    EXPECT_TRUE(matches(rx, sent.info()));
}

// Plain bridged is ruled out on a routed port in advance, while its negation is left to the match,
// which reads is_bridged at that moment.
TEST(rule_port_kind, negated_bridged_on_a_routed_port_reads_is_bridged)
{
    stat_info port{};
    port.is_routed = 1;
    port.is_bridged = 1;
    packet p(tcp4(1000, 80));
    // Both rules keep the address of port, so port has to outlive them, and the change to
    // is_bridged further down is seen without building a new rule.
    rule_bridged plain(&port), negated(&port);
    negated.neg = 1;
    EXPECT_TRUE(plain.never_matches(rule_port{&port}));
    EXPECT_FALSE(matches(negated, p.info()));
    port.is_bridged = 0;
    EXPECT_TRUE(matches(negated, p.info()));
}

// Without a connection there is no class to compare, so both forms answer false. With one, its own
// class counts, and the default stands in while it has none.
TEST(rule_class_cond, reads_the_connection_class_or_the_set_default)
{
    traffic_class web, def;
    rule_class cond(&web, &def);
    packet p(tcp4(1000, 80));
    EXPECT_FALSE(matches(cond, p.info()));   // no connection
    cond.neg = 1;
    EXPECT_FALSE(matches(cond, p.info()));   // not decided, negated or not
    tcp_con con;
    settle_tcp(con);
    p.info().tcp = &con;
    EXPECT_TRUE(matches(cond, p.info()));    // default is not web
    con.cls = &web;
    EXPECT_FALSE(matches(cond, p.info()));
    cond.neg = 0;
    EXPECT_TRUE(matches(cond, p.info()));
    // Only the class being compared counts as used; the default passed beside it does not.
    EXPECT_TRUE(cond.uses_class(&web));
    EXPECT_FALSE(cond.uses_class(&def));
}

// Unlike the class condition, a missing connection counts here as "not manual", so the negated
// form matches. With a connection the answer depends on whether saved_cls is set.
TEST(rule_manual_cond, without_connection_gives_its_negation)
{
    rule_manual plain, negated;
    negated.neg = 1;
    packet p(udp4(5000, 53));
    EXPECT_FALSE(matches(plain, p.info()));
    EXPECT_TRUE(matches(negated, p.info()));
    udp_con con;
    traffic_class old;
    p.info().udp = &con;
    EXPECT_FALSE(matches(plain, p.info()));
    con.saved_cls = &old;
    EXPECT_TRUE(matches(plain, p.info()));
    EXPECT_FALSE(matches(negated, p.info()));
}

// A chance of 3 in 10 gives about 3000 hits in 10000 draws, and the band allows 300 either way.
// The bounds for m = 0 and m = n are exact: no packet or every packet may match.
TEST(rule_rand_cond, picks_m_out_of_n)
{
    packet p(udp4(5000, 53));
    struct row {
        uint32_t n, m;
        int low, high;   // matches out of 10000
    };
    const row rows[] = {{10, 3, 2700, 3300}, {10, 0, 0, 0}, {10, 10, 10000, 10000}, {1, 1, 10000, 10000}};
    for (const row& r : rows) {
        // Every row starts from the same generator state, so the counts repeat from run to run and
        // do not depend on the order of the rows or tests.
        rule_rand_reset();
        rule_rand cond(r.n, r.m);
        int hits = 0;
        for (int i = 0; i < 10000; ++i)
            hits += matches(cond, p.info()) ? 1 : 0;
        EXPECT_GE(hits, r.low) << r.n << " " << r.m;
        EXPECT_LE(hits, r.high) << r.n << " " << r.m;
    }
}

TEST(rule_rand_cond, draws_follow_the_two_generators)
{
    rule_rand_reset();
    // a = 6173, b = 30809: v = 6173 * 145800 + 30809 = 900053209; x = v * 100 / 4269315600 + 1 = 22.
    EXPECT_EQ(rule_rand_draw(100), 22u);
    // Draws run from 1 to n with both ends included, so neither 0 nor 8 may come out for 7.
    for (int i = 0; i < 1000; ++i) {
        const uint32_t x = rule_rand_draw(7);
        ASSERT_GE(x, 1u);
        ASSERT_LE(x, 7u);
    }
}

// The same rule objects are matched before and after the switches change, so the match has to read
// the switches each time and not keep the value from construction.
TEST(rule_switches, fw_and_user1_follow_their_switch_in_match_too)
{
    driver_switches sw;
    packet p(udp4(5000, 53));
    rule_fw fw;
    rule_user1 u1;
    EXPECT_FALSE(matches(fw, p.info()));
    sw->firewall = true;
    sw->user1 = true;
    EXPECT_TRUE(matches(fw, p.info()));
    EXPECT_TRUE(matches(u1, p.info()));
    // With the firewall on, the negated condition cannot hold for any packet, so it is ruled out
    // in advance.
    fw.neg = 1;
    EXPECT_TRUE(fw.never_matches(rule_port{}));
}

}  // namespace
