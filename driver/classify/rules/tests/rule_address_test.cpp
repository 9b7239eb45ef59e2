// rule_address_test.cpp: the address conditions over crafted packets: the
// address/mask lists, own networks, directed broadcast and IP lists, each
// variant on received and sent packets, plain and negated.
#include "driver/classify/rules/rule_address.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "driver/classify/rules/tests/classify_fixture.h"

namespace {

using namespace classify_test;

cl::dual_ip_adr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return cl::dual_ip_adr::from(cl::ip_adr{{a, b, c, d}}); }
// A mask over the IPv4-mapped form: the mapping prefix must match too.
cl::dual_ip_adr v4_mask(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    // The twelve bytes before the IPv4 part stay 0xff. v4_mask(255, 0, 0, 0) therefore compares 13
    // bytes: the mapping prefix and the first number of the address.
    cl::dual_ip_adr m;
    m.b.fill(0xff);
    m.b[12] = a, m.b[13] = b, m.b[14] = c, m.b[15] = d;
    return m;
}

cl::ip_adr ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return cl::ip_adr{{a, b, c, d}}; }

// 192.168.0.1 -> 192.168.0.199 (sent), or the reverse as received.
bytes ping_v4(std::initializer_list<uint8_t> src, std::initializer_list<uint8_t> dst)
{
    // Type 8 with code 0 is an ICMP echo request. Only the addresses differ between the packets
    // built here.
    return packet_test::ipv4(cl::ip_proto_icmp, packet_test::icmp_header(8, 0), src, dst);
}

TEST(rule_address, the_address_condition_table)
{
    stat_info port{};
    port.subnet_mask = ip(255, 255, 255, 0);
    port.net_ip = ip(192, 168, 0, 0);
    port.secondary_ip[0] = ip(192, 168, 0, 1);
    port.secondary_mask[0] = ip(255, 255, 255, 0);
    port.secondary_net[0] = ip(192, 168, 0, 0);
    port.secondary_ip[1] = ip(10, 1, 0, 5);
    port.secondary_mask[1] = ip(255, 255, 0, 0);
    port.secondary_net[1] = ip(10, 1, 0, 0);
    // The two groups fill the first 32 bits, so the slot stands for 2001:db8::/32, which holds the
    // destination of the IPv6 packet below.
    port.secondary_ipv6[0] = cl::ipv6_adr::from_groups({0x2001, 0xdb8});
    port.secondary_prefix_len[0] = 32;
    stat_info bare{};   // no networks at all

    const std::vector<address_mask> exact{{v4(192, 168, 0, 199), v4_mask(255, 255, 255, 255)}};
    // A zero mask compares no bits, so this entry fits IPv4 and IPv6 addresses alike.
    const std::vector<address_mask> any{{cl::dual_ip_adr{}, cl::dual_ip_adr{}}};
    const std::vector<address_mask> net8{{v4(8, 0, 0, 0), v4_mask(255, 0, 0, 0)}};

    using maker = std::function<std::unique_ptr<rule_base>()>;
    // plain and negated are the results expected with neg at 0 and at 1. If both are false, the
    // condition cannot decide for that packet, and negation does not turn that into a match.
    struct row {
        std::string what;
        maker make;
        bytes pkt;
        bool received;
        bool plain, negated;
    };
    const bytes out_lan = ping_v4({192, 168, 0, 1}, {192, 168, 0, 199});
    const bytes in_lan = ping_v4({192, 168, 0, 199}, {192, 168, 0, 1});
    const bytes out_wan = ping_v4({192, 168, 0, 1}, {8, 8, 8, 8});
    const bytes in_wan = ping_v4({8, 8, 8, 8}, {192, 168, 0, 1});
    const bytes to_bcast = ping_v4({192, 168, 0, 1}, {192, 168, 0, 255});
    const bytes to_second = ping_v4({192, 168, 0, 1}, {10, 1, 200, 3});
    const bytes v6 = packet_test::ipv6(cl::ip_proto_icmpv6, packet_test::icmp_header(128, 0));
    const bytes arp(42, 0);
    // Each maker builds a new rule for its row, because the loop sets neg on the object and that
    // must not carry over. The captures are references, so the lists and ports above must outlive
    // the loop.
    const auto d_exact = [&] { return std::make_unique<rule_dest_ip>(exact); };
    const auto s_exact = [&] { return std::make_unique<rule_source_ip>(exact); };
    // The local address is the source of a sent packet and the destination of a received one; the
    // remote address is the opposite end. The rows run the same packet, in_lan, in both directions
    // to show the switch.
    const auto l_exact = [&] { return std::make_unique<rule_local_ip>(exact); };
    const auto r_net8 = [&] { return std::make_unique<rule_remote_ip>(net8); };
    const auto d_any = [&] { return std::make_unique<rule_dest_ip>(any); };
    const auto d_empty = [&] { return std::make_unique<rule_dest_ip>(std::vector<address_mask>{}); };
    const auto d_mynet = [&] { return std::make_unique<rule_dest_mynet>(&port); };
    const auto r_mynet = [&] { return std::make_unique<rule_remote_mynet>(&port); };
    const auto bare_mynet = [&] { return std::make_unique<rule_dest_mynet>(&bare); };
    const auto d_bcast = [&] { return std::make_unique<rule_dest_bcast>(&port); };
    const auto l_bcast = [&] { return std::make_unique<rule_local_bcast>(&port); };
    const auto bare_bcast = [&] { return std::make_unique<rule_dest_bcast>(&bare); };
    const row rows[] = {
        {"d exact hit", d_exact, out_lan, false, true, false},
        {"d exact miss", d_exact, out_wan, false, false, true},
        {"s exact on the reverse", s_exact, in_lan, true, true, false},
        {"l on received takes the destination", l_exact, in_lan, true, false, true},
        {"l on sent takes the source", l_exact, in_lan, false, true, false},
        {"r net 8/8 received", r_net8, in_wan, true, true, false},
        {"r net 8/8 sent", r_net8, out_wan, false, true, false},
        {"r net 8/8 sent to the lan", r_net8, out_lan, false, false, true},
        {"all-zero entry matches every valid packet", d_any, out_wan, false, true, false},
        {"all-zero entry matches IPv6 too", d_any, v6, false, true, false},
        {"empty list gives the negation", d_empty, out_lan, false, false, true},
        {"no IP header: nothing", d_any, arp, false, false, false},
        {"mynet primary slot", d_mynet, out_lan, false, true, false},
        {"mynet second slot", d_mynet, to_second, false, true, false},
        {"mynet outside", d_mynet, out_wan, false, false, true},
        {"mynet remote of received", r_mynet, in_wan, true, false, true},
        {"mynet IPv6 slot", d_mynet, v6, false, true, false},
        {"mynet without slots: never", bare_mynet, out_lan, false, false, false},
        {"mynet IPv6 without slots: never", bare_mynet, v6, false, false, false},
        {"bcast", d_bcast, to_bcast, false, true, false},
        {"bcast other address", d_bcast, out_lan, false, false, true},
        {"bcast local of a sent packet is its source", l_bcast, to_bcast, false, false, true},
        {"bcast never on IPv6", d_bcast, v6, false, false, false},
        {"bcast without a subnet mask: never", bare_bcast, to_bcast, false, false, false},
    };
    for (const row& r : rows) {
        // The 42-byte length picks out the ARP frame, which gets EtherType 0x0806; the other
        // packets pass 0.
        packet p(r.pkt, r.received, r.pkt.size() == 42 ? 0x0806 : 0);
        auto rule = r.make();
        EXPECT_EQ(matches(*rule, p.info()), r.plain) << r.what;
        // The same object is asked again after the flag changes, so neg has to be read at match
        // time and not fixed at construction.
        rule->neg = 1;
        EXPECT_EQ(matches(*rule, p.info()), r.negated) << r.what << " (negated)";
        EXPECT_TRUE(rule->per_connection()) << r.what;
    }
}

TEST(rule_address, first_slot_with_a_mask_but_no_address_matches_no_network)
{
    stat_info port{};
    port.secondary_mask[0] = ip(255, 255, 255, 0);
    packet p(ping_v4({192, 168, 0, 1}, {192, 168, 0, 2}));
    rule_source_mynet plain(&port), negated(&port);
    negated.neg = 1;
    EXPECT_FALSE(matches(plain, p.info()));
    EXPECT_TRUE(matches(negated, p.info()));
}

TEST(rule_address, iplist_without_its_list)
{
    // A null list acts like an empty one: no address is in it, so the plain rule can be ruled out
    // in advance while the negated one matches.
    rule_dest_iplist plain(nullptr), negated(nullptr);
    negated.neg = 1;
    EXPECT_TRUE(plain.never_matches(rule_port{}));
    EXPECT_FALSE(negated.never_matches(rule_port{}));
    packet p(ping_v4({192, 168, 0, 1}, {8, 8, 8, 8}));
    EXPECT_TRUE(matches(negated, p.info()));
    // Acquiring a name that is not installed gives null, the same pointer the two rules above were
    // built with.
    EXPECT_EQ(iplist_acquire(u"blocked"), nullptr);
}

TEST(rule_address, iplist_looks_the_variant_address_up)
{
    iplist_map fresh;
    auto list = std::make_unique<iplist>();
    list->ranges.v4 = {{0x08080800, 0x080808FF}};
    // Shifting by 96 moves 2001:db8 into the top 32 of 128 bits, so the range runs from 2001:db8::
    // to 2001:db8::ff.
    list->ranges.v6 = {{ipv6_number(0x20010db8) << 96, (ipv6_number(0x20010db8) << 96) | 0xff}};
    fresh[u"dns"] = std::move(list);
    // The registry receives the map by move, so fresh must not be used after this call; the rules
    // below reach the list by name.
    the_iplist_registry().install(std::move(fresh));
    {
        // The inner block ends the life of both rules, and with it their references, before
        // iplists_destroy runs.
        rule_remote_iplist remote(iplist_acquire(u"dns"));
        // Held by pointer so that it can be destroyed while remote still uses the same list.
        auto local = std::make_unique<rule_local_iplist>(iplist_acquire(u"dns"));
        packet out(ping_v4({192, 168, 0, 1}, {8, 8, 8, 8})), in(ping_v4({8, 8, 8, 8}, {192, 168, 0, 1}), true);
        packet v6(packet_test::ipv6(cl::ip_proto_icmpv6, packet_test::icmp_header(128, 0)));
        EXPECT_TRUE(matches(remote, out.info()));
        EXPECT_TRUE(matches(remote, in.info()));
        EXPECT_FALSE(matches(*local, in.info()));
        EXPECT_TRUE(matches(remote, v6.info()));   // 2001:db8::2 in the IPv6 ranges
        local.reset();                             // drops one reference; the list stays for remote
        // A purge must spare lists that are still referenced; the lookup on the next line would
        // otherwise have no list to search.
        iplists_purge();
        EXPECT_TRUE(matches(remote, out.info()));
    }
    iplists_destroy();
}

}  // namespace
