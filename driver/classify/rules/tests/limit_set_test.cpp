// limit_set_test.cpp: classification with a class set: the walk over the
// filter list, set and preemptive results, the connection's class, the
// limit set's first match, drops with their firewall log line, the no-match
// counts, the trace of filtering, and the set's reset and flush.
#include "driver/classify/rules/limit_set.h"

#include <gtest/gtest.h>

#include <string>

#include "common/trace/string_trace.h"
#include "driver/classify/l7/l7_detectors.h"
#include "driver/classify/rules/rule_connection.h"
#include "driver/classify/rules/rule_header.h"
#include "driver/classify/rules/tests/class_set_fixture.h"

namespace {

using namespace classify_test;

// The order of the members matters: sw is built from port's timer and the sinks write to the
// strings, so each is declared after what it uses and destroyed before it.
struct classify_fixture : ::testing::Test {
    class_sets port;
    settings_object sw{&port.slow_timer};
    std::string fwlog, session_log;
    cl::string_trace fwlog_sink{&fwlog}, session_sink{&session_log};
    traffic_class *web = nullptr, *bulk = nullptr;

    // Protocol detection is switched off so that a settled connection can receive its class at
    // once; a test that needs detection turns it on itself. The negative priority puts bulk below
    // the default class.
    void SetUp() override
    {
        sw->l7_detect = false;
        cl::tracer_add(&sw->fwlog_list, &fwlog_sink);
        cl::tracer_add(&sw->session_log_list, &session_sink);
        port.command("class web -prio 5");
        port.command("class bulk -prio -1");
        web = limit_set_find_class(*port.regular, u"web");
        bulk = limit_set_find_class(*port.regular, u"bulk");
    }
    // The lists live in sw, which outlives the sinks, so leaving them linked would keep pointers
    // to destroyed objects.
    void TearDown() override
    {
        cl::tracer_remove(&sw->fwlog_list, &fwlog_sink);
        cl::tracer_remove(&sw->session_log_list, &session_sink);
    }
    // Without a set argument the regular set is used; the limit set has to be named.
    traffic_class* classify(packet& p, limit_set* set = nullptr)
    {
        return limit_set_classify(set ? *set : *port.regular, p.info());
    }
};

TEST_F(classify_fixture, without_filters_everything_goes_to_default)
{
    packet p(tcp4(1000, 80));
    tcp_con con;
    settle_tcp(con);
    // The connection has to be attached to the packet by hand, as that is where the classifier
    // finds the place to store a class.
    p.info().tcp = &con;
    EXPECT_EQ(classify(p), &port.regular->default_class);
    EXPECT_EQ(con.cls, &port.regular->default_class);
    EXPECT_EQ(port.regular->tx_no_match, 1u);
    tcp_con other;
    // A fresh connection, because con already carries the default class and could not show whether
    // the limit set stored one.
    settle_tcp(other);
    p.info().tcp = &other;
    EXPECT_EQ(classify(p, port.limit.get()), &port.limit->default_class);
    EXPECT_EQ(other.cls, nullptr);   // the limit set stores nothing
}

TEST_F(classify_fixture, a_set_filter_stores_its_class_in_the_connection)
{
    add_filter(*port.regular, "web", rules(std::make_unique<rule_tcp_dport>(80, 80)), "-c web -tcp-dport 80");
    // A destination port is the same for all packets sent on a connection, so this filter may
    // decide for the connection as a whole and is marked as set.
    ASSERT_TRUE(port.regular->filters[0].set);
    packet p(tcp4(1000, 80)), other(tcp4(1000, 25));
    tcp_con con, con2;
    settle_tcp(con);
    settle_tcp(con2);
    p.info().tcp = &con;
    other.info().tcp = &con2;
    EXPECT_EQ(classify(p), web);
    EXPECT_EQ(con.cls, web);
    EXPECT_EQ(port.regular->filters[0].tx_matches, 1u);
    // Falling through to the default class is also a result that the connection keeps.
    EXPECT_EQ(classify(other), &port.regular->default_class);
    EXPECT_EQ(con2.cls, &port.regular->default_class);
}

TEST_F(classify_fixture, a_packet_filter_is_preemptive_and_a_later_set_filter_fixes_the_connection)
{
    // Length changes from packet to packet, so this filter is not a set filter and its match holds
    // for one packet only.
    add_filter(*port.regular, "web", rules(std::make_unique<rule_length>(0, 100)), "-c web -length :100");
    add_filter(*port.regular, "bulk", rules(std::make_unique<rule_tcp_dport>(80, 80)), "-c bulk -tcp-dport 80");
    ASSERT_FALSE(port.regular->filters[0].set);
    sw->dump_filtering = true;
    // The 500-byte payload takes this packet past the limit of 100, while small stays below it.
    packet small(tcp4(1000, 80)), big(tcp4(1000, 80, 0x18, 500));
    tcp_con con;
    settle_tcp(con);
    small.info().tcp = big.info().tcp = &con;
    EXPECT_EQ(classify(small), web);   // this packet: web; the connection: bulk
    EXPECT_EQ(con.cls, bulk);
    EXPECT_EQ(classify(big), bulk);
    // The small packet counts for filter 0 only, though the walk went on to filter 1 to find the
    // connection's class. The big one misses filter 0 and counts for filter 1, which leaves one
    // match each.
    EXPECT_EQ(port.regular->filters[0].tx_matches, 1u);
    EXPECT_EQ(port.regular->filters[1].tx_matches, 1u);   // a preemptive result is not counted twice
    // The second line belongs to the small packet as well: the walk continued after the preemptive
    // match, and that filter fixed the connection's class. The third comes from the big packet.
    EXPECT_EQ(session_log, "!class: web filter: -c web -length :100\n"
                           "!class: bulk filter: -c bulk -tcp-dport 80 (preemptive) (set)\n"
                           "!class: bulk filter: -c bulk -tcp-dport 80 (set)\n");
}

TEST_F(classify_fixture, an_unsettled_protocol_or_program_none_is_classified_per_packet)
{
    sw->l7_detect = true;
    // The same two filters as in the preemptive test, so the difference in what the connection
    // stores comes from its state alone.
    add_filter(*port.regular, "web", rules(std::make_unique<rule_length>(0, 100)), "-c web -length :100");
    add_filter(*port.regular, "bulk", rules(std::make_unique<rule_tcp_dport>(80, 80)), "-c bulk -tcp-dport 80");
    packet p(tcp4(1000, 80));
    tcp_con con;
    settle_tcp(con);
    con.detector.reset(new_l7_tcp_detector(nullptr));   // detection still running
    p.info().tcp = &con;
    EXPECT_EQ(classify(p), web);
    EXPECT_EQ(con.cls, nullptr);   // the walk ended at the packet filter: no class stored
    con.cls = nullptr;
    con.detector.reset();
    con.program = 1;
    EXPECT_EQ(classify(p), web);
    // Too long for the first filter, so the walk gets as far as the second one.
    packet big(tcp4(1000, 80, 0x18, 500));
    big.info().tcp = &con;
    EXPECT_EQ(classify(big), bulk);   // the first set filter that matches still stores its class
    EXPECT_EQ(con.cls, bulk);
}

TEST_F(classify_fixture, the_limit_set_takes_the_first_match)
{
    port.command("limit class up -speed 1000");
    traffic_class* up = limit_set_find_class(*port.limit, u"up");
    // With both numbers equal the random condition has to hold on every draw; otherwise this test
    // would fail now and then.
    add_filter(*port.limit, "up", rules(std::make_unique<rule_rand>(10, 10)), "-c up -rand 10 10");
    // This would match the same sent packet. Its match count staying at 0 shows that the walk
    // stopped at the first filter.
    add_filter(*port.limit, "drop", rules(std::make_unique<rule_tx>()), "-c drop -tx");
    packet p(tcp4(1000, 80));
    tcp_con con;
    settle_tcp(con);
    p.info().tcp = &con;
    EXPECT_EQ(classify(p, port.limit.get()), up);
    EXPECT_EQ(port.limit->filters[1].tx_matches, 0u);
    EXPECT_EQ(con.cls, nullptr);
    EXPECT_EQ(session_log, "");
}

TEST_F(classify_fixture, a_drop_filter_counts_and_logs_each_packet)
{
    // Two conditions in one filter must both hold, so a packet to port 23 that is sent rather than
    // received passes by.
    add_filter(*port.regular, "drop", rules(std::make_unique<rule_rx>(), std::make_unique<rule_tcp_dport>(23, 23)),
               "-c drop -rx -tcp-dport 23");
    ASSERT_FALSE(port.regular->filters[0].set);
    sw->fwlog = true;
    // Both have the same ports and differ only in direction; the extra argument marks the first as
    // received.
    packet in(tcp4(4000, 23), true), out(tcp4(4000, 23));
    EXPECT_EQ(classify(in), &port.regular->drop);
    EXPECT_EQ(classify(in), &port.regular->drop);
    EXPECT_EQ(classify(out), &port.regular->default_class);
    // Drops are counted by direction on the port, and repeating the same packet counts and logs
    // again.
    EXPECT_EQ(port.info.rx_drops, 2u);
    EXPECT_EQ(port.info.tx_drops, 0u);
    EXPECT_EQ(fwlog, "#fwlog: -c drop -rx -tcp-dport 23\n#fwlog: -c drop -rx -tcp-dport 23\n");
    // Only the sent packet went unmatched; dropped packets do not count as no-match.
    EXPECT_EQ(port.regular->tx_no_match, 1u);
    EXPECT_EQ(port.regular->rx_no_match, 0u);
}

TEST_F(classify_fixture, a_filter_whose_list_is_empty_matches_every_packet_of_its_direction)
{
    port.info.is_routed = 0;   // a PPP line: "wan" costs nothing
    add_filter(*port.regular, "web", rules(std::make_unique<rule_wan>()), "-c web -wan");
    // The condition is settled while the list is built and leaves no test behind, and a filter
    // with nothing left to test matches.
    EXPECT_TRUE(port.regular->filters[0].tx_list.empty());
    packet p(udp4(1, 2));
    EXPECT_EQ(classify(p), web);
    port.info.is_routed = 1;
    // The lists do not follow is_routed by themselves, so they are rebuilt here. The condition now
    // cannot hold, and the filter is left out of tx_filters altogether. That differs from an empty
    // tx_list: a filter absent from the walk matches nothing, one with an empty list matches
    // everything.
    limit_set_build_filter_lists(*port.regular);
    EXPECT_TRUE(port.regular->tx_filters.empty());
    EXPECT_EQ(classify(p), &port.regular->default_class);
}

TEST_F(classify_fixture, flush_and_destroy_release_queued_packets)
{
    packet a(tcp4(1, 2, 0x18, 10)), b(tcp4(1, 2, 0x18, 20));
    // The queue takes over the packet's memory, so give_away follows to stop the local packet
    // object from releasing it a second time.
    web->enqueue(&a.info());
    a.give_away();
    port.regular->default_class.enqueue(&b.info());
    b.give_away();
    // Set by hand, so that the check below proves the flush resets the counter instead of
    // subtracting what it removed.
    port.regular->queued_bytes = 100;
    port.regular->temp_prios.push_back(std::make_unique<prog_match>(u"*"));
    limit_set_flush_queues(*port.regular);
    EXPECT_EQ(web->queue_head, nullptr);
    EXPECT_EQ(port.regular->default_class.queue_head, nullptr);
    EXPECT_EQ(port.regular->queued_bytes, 0);
    EXPECT_TRUE(port.regular->temp_prios.empty());
    // A flush empties the queues but keeps the classes, listed by falling priority with drop last.
    EXPECT_EQ(port.class_lines(*port.regular), "class web -prio 5\nclass default\nclass bulk -prio -1\nclass drop\n");
    packet c(tcp4(1, 2, 0x18, 30));
    bulk->enqueue(&c.info());
    c.give_away();
    // Called with a packet still queued in bulk. The declared classes go with their queues and
    // only the built-in two remain, so web and bulk must not be used after this.
    limit_set_destroy_queues(*port.regular);   // the leak checker sees the blocks go
    EXPECT_EQ(port.class_lines(*port.regular), "class default\nclass drop\n");
}

}  // namespace

namespace {

using namespace classify_test;

// Counts its own destruction, as a condition whose operands are freed.
struct counted_rule final : rule_base {
    // Points at the test's counter, which has to outlive the last filter that shares this
    // condition.
    int* destroyed;
    explicit counted_rule(int* d) : destroyed(d) {}
    ~counted_rule() override { ++*destroyed; }
    bool match(const ts_info&, const traffic_filter&) const override { return true; }
};

TEST(traffic_filter_record, copies_share_conditions_until_the_last_release)
{
    // Declared before the filters so that it is still there when their destructors run.
    int destroyed = 0;
    traffic_filter a;
    a.add(std::make_unique<counted_rule>(&destroyed));
    a.text = u"-c web -x";
    traffic_filter b;
    // Both ways of copying are used, filter_copy here and the copy constructor below, and both
    // must add a share instead of cloning the condition.
    filter_copy(b, a);
    traffic_filter c = b;
    filter_release(a);
    EXPECT_TRUE(a.rule_objects().empty());
    EXPECT_TRUE(a.text.empty());
    filter_release(b);
    // Two of the three shares are gone, yet c still holds the condition, so it must not have been
    // destroyed.
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(c.rule_objects().size(), 1u);
    c = traffic_filter{};   // assignment drops the record's own share first
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
