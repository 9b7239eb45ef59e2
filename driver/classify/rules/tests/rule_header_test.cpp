// rule_header_test.cpp: the header field and port conditions over crafted
// packets: fragments, flags, options (also malformed ones), VLAN tags, ICMP
// types and every port variant, plain and negated.
#include "driver/classify/rules/rule_header.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "driver/classify/rules/tests/classify_fixture.h"

namespace {

using namespace classify_test;
using packet_test::bytes;

// Bit k stands for option kind k, so a list may hold values from 0 to 255 only; bitset::set throws
// on a higher one. Repeated kinds do no harm.
std::bitset<256> kinds(std::initializer_list<int> list)
{
    std::bitset<256> b;
    for (int k : list)
        b.set(size_t(k));
    return b;
}

// A UDP datagram's first fragment and a later one.
bytes udp_first_fragment() { return packet_test::ipv4(cl::ip_proto_udp, packet_test::udp_header(5000, 53, 100), {192, 168, 0, 1}, {8, 8, 8, 8}, 64, 0, 0x2000); }
// Offset 3 counts units of 8 bytes, so this piece starts 24 bytes into the datagram, with the
// more-fragments bit clear. Its 16 zero bytes are payload: a port condition that read them as a
// UDP header would see port 0, and its negation would then match where the table expects no match.
bytes udp_later_fragment() { return packet_test::ipv4(cl::ip_proto_udp, bytes(16, 0), {192, 168, 0, 1}, {8, 8, 8, 8}, 64, 0, 0x0003); }

// Each row is matched twice, plain and then negated, on the same packet. The two answers are not
// always opposites: a condition that does not apply to a packet, such as a TCP port on a UDP
// packet, answers false both ways, because negation must not turn "not applicable" into a match.
TEST(rule_header, the_crafted_packet_table)
{
    using maker = std::function<std::unique_ptr<rule_base>()>;
    struct row {
        std::string what;
        // A factory rather than a rule, as many rows share one condition and the loop changes the
        // rule's neg; every row needs a new object.
        maker make;
        bytes pkt;
        bool received;
        // Expected result without and with neg. Both false means that the condition never applies
        // to this packet; no row expects both to be true.
        bool plain, negated;
        uint16_t vlan = 0;
    };
    // Every lambda returns a unique_ptr to its own rule type; wrapping it in maker converts the
    // result to unique_ptr<rule_base>, so that all of them fit one column.
    auto mk = [](auto f) { return maker(f); };
    // Flag bits are SYN 0x02, RST 0x04 and ACK 0x10. The three packets differ in ACK or RST only,
    // so the syn rows show that the mask covers these bits and not just SYN itself.
    const bytes syn = tcp4(1000, 80, 0x02), synack = tcp4(80, 1000, 0x12), synrst = tcp4(1000, 80, 0x06);
    // 100 payload bytes behind a 20-byte IP header and a 20-byte TCP header make an IP length of
    // 140, which the length row (100 to 200) relies on, while tcp-length sees 100.
    const bytes web_out = tcp4(1000, 80, 0x18, 100), web_in = tcp4(80, 1000, 0x18, 100);
    // 30 payload bytes and the 8-byte UDP header make 38, the figure that both data-length and
    // udp-length expect.
    const bytes dns = udp4(5000, 53, 30);
    // Hop limit 7 and traffic class 0xB8 serve the ttl, tos and dscp rows: the DSCP is the upper
    // six bits, 0xB8 >> 2 = 46.
    const bytes v6_udp = packet_test::ipv6(cl::ip_proto_udp, packet_test::udp_header(5000, 53, 8), 7, 0xB8);
    // MSS takes 4 bytes, the two NOPs one each and the timestamp 10, followed by 4 zero bytes of
    // padding: 20 option bytes, hence the header length of 40 in the thl row. The walk must step
    // over MSS by its length and over each NOP by a single byte to reach kind 8.
    const bytes mss_ts = tcp4(1000, 80, 0x02, 0, {2, 4, 5, 0xb4, 1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const bytes zero_len_opt = tcp4(1000, 80, 0x02, 0, {3, 0, 8, 10});   // length 0 ends the walk before kind 8
    // A length counts the kind and length bytes too, so 1 is impossible. Stepping by it would take
    // the length byte for the next kind and go on from there to the 8.
    const bytes one_len_opt = tcp4(1000, 80, 0x02, 0, {3, 1, 8, 10});
    // Kind 0 ends the list, so the 8 behind it is padding and not an option.
    const bytes eol_first = tcp4(1000, 80, 0x02, 0, {0, 0, 8, 10});
    // One NOP and a 7-byte record route option fill 8 bytes, which makes the IP header 28 bytes
    // long. That lies in the 24 to 60 of the ihl row, and the walk has to pass the NOP to find
    // kind 7.
    const bytes ip_rr = packet_test::ipv4(cl::ip_proto_udp, packet_test::udp_header(1, 2, 8), {1, 2, 3, 4}, {5, 6, 7, 8}, 64, 0, 0, {1, 7, 7, 4, 0, 0, 0, 0});
    const bytes ping = packet_test::ipv4(cl::ip_proto_icmp, packet_test::icmp_header(8, 0));
    const bytes unreachable = packet_test::ipv4(cl::ip_proto_icmp, packet_test::icmp_header(3, 4));
    const bytes ping6 = packet_test::ipv6(cl::ip_proto_icmpv6, packet_test::icmp_header(128, 0));
    const bytes first = udp_first_fragment(), later = udp_later_fragment();

    const auto dport80 = mk([] { return std::make_unique<rule_dport>(80, 80); });
    const auto tcp_dport80 = mk([] { return std::make_unique<rule_tcp_dport>(80, 80); });
    const auto udp_dport53 = mk([] { return std::make_unique<rule_udp_dport>(53, 53); });
    const auto lport80 = mk([] { return std::make_unique<rule_lport>(80, 80); });
    const auto rport80 = mk([] { return std::make_unique<rule_tcp_rport>(80, 80); });
    const auto sport_list = mk([] { return std::make_unique<rule_multi_sport>(std::vector<u32_range>{{20, 21}, {1000, 1000}}); });
    // An empty list contains no port, so its plain form matches nothing. The protocol is still
    // checked first: negated, it matches TCP packets but no UDP ones.
    const auto tcp_multi_empty = mk([] { return std::make_unique<rule_tcp_multi_dport>(std::vector<u32_range>{}); });
    const auto udp_multi_dport = mk([] { return std::make_unique<rule_udp_multi_dport>(std::vector<u32_range>{{50, 60}}); });
    const auto syn_rule = mk([] { return std::make_unique<rule_tcp_flags>(syn_mask, syn_value); });
    // Looks at the offset alone, so it misses a first fragment, whose offset is 0. The fragment
    // condition below also accepts the more-fragments bit and so catches both pieces.
    const auto f = mk([] { return std::make_unique<rule_fragment_offset>(); });
    const auto mf = mk([] { return std::make_unique<rule_mf_bit>(); });
    const auto fragment = mk([] { return std::make_unique<rule_is_fragment>(); });
    const auto df = mk([] { return std::make_unique<rule_df_bit>(); });
    const auto ipv6 = mk([] { return std::make_unique<rule_ipv6>(1, 1); });
    const auto p17 = mk([] { return std::make_unique<rule_ip_prot>(17, 17); });
    const auto p_list = mk([] { return std::make_unique<rule_ip_multi_prot>(std::vector<u32_range>{{1, 1}, {6, 6}}); });
    const auto ethp = mk([] { return std::make_unique<rule_eth_multi_prot>(std::vector<u32_range>{{0x86dd, 0x86dd}}); });
    const auto tos_b8 = mk([] { return std::make_unique<rule_tos>(0xB8, 0xB8); });
    const auto dscp_ef = mk([] { return std::make_unique<rule_dscp>(46, 46); });
    const auto ttl_low = mk([] { return std::make_unique<rule_ttl>(0, 10); });
    const auto length = mk([] { return std::make_unique<rule_length>(100, 200); });
    // Counts what follows the IP header, the UDP header included: 8 + 30 = 38 for the dns packet.
    const auto data_length = mk([] { return std::make_unique<rule_data_length>(38, 38); });
    // The range is in bytes: 20 is a header without options, 24 the shortest one with options and
    // 60 the longest that the 4-bit length field can express.
    const auto ihl24 = mk([] { return std::make_unique<rule_ihl>(24, 60); });
    const auto ip_opt7 = mk([] { return std::make_unique<rule_ip_options>(kinds({7})); });
    const auto tcp_opt8 = mk([] { return std::make_unique<rule_tcp_options>(kinds({8})); });
    const auto thl40 = mk([] { return std::make_unique<rule_thl>(40, 40); });
    const auto tcp_len = mk([] { return std::make_unique<rule_tcp_length>(100, 100); });
    const auto udp_len = mk([] { return std::make_unique<rule_udp_length>(38, 38); });
    const auto is_vlan = mk([] { return std::make_unique<rule_is_vlan>(); });
    const auto vlan_id = mk([] { return std::make_unique<rule_vlan_id>(7, 7); });
    const auto vlan_prio = mk([] { return std::make_unique<rule_vlan_prio>(5, 5); });
    // Entries are type and code; code -1 accepts every code of the type.
    const auto echo = mk([] { return std::make_unique<rule_icmp_type>(std::vector<rule_icmp_type::entry>{{8, -1}}); });
    const auto unreach_any = mk([] { return std::make_unique<rule_icmp_multi_type>(std::vector<rule_icmp_type::entry>{{3, -1}, {11, 0}}); });
    // The unreachable packet carries code 4, so this entry has the right type and the wrong code:
    // plain fails and negated matches, as the condition does apply to the packet.
    const auto unreach_code1 = mk([] { return std::make_unique<rule_icmp_type_code>(std::vector<rule_icmp_type::entry>{{3, 1}}); });
    const auto echo6 = mk([] { return std::make_unique<rule_icmpv6_type>(std::vector<rule_icmpv6_type::entry>{{128, -1}}); });
    const auto icmp_len = mk([] { return std::make_unique<rule_icmp_length>(0, 72); });
    // Priority 5 sits in the top three bits and id 7 in the low twelve, giving 0xB007. Bit 12
    // belongs to neither, so the vlan-id and vlan-prio rows also show that it is masked out of
    // both.
    const uint16_t tag_7_prio_5 = 0x1000 | 5 << 13 | 7;

    // Columns are the name, condition, packet, received flag, plain result, negated result and
    // VLAN tag. Rows that leave out the tag get 0, an untagged packet. The tag 5 << 13 has a
    // priority but id 0, and there vlan-prio answers false both ways, just as without a tag.
    const row rows[] = {
        {"dport on TCP", dport80, web_out, false, true, false},
        {"dport on UDP", mk([] { return std::make_unique<rule_dport>(53, 53); }), dns, false, true, false},
        {"tcp-dport on UDP: never", tcp_dport80, dns, false, false, false},
        {"udp-dport on UDP", udp_dport53, dns, false, true, false},
        {"udp-dport on TCP: never", udp_dport53, web_out, false, false, false},
        {"lport received is the destination", lport80, web_out, true, true, false},
        {"lport sent is the source", lport80, web_out, false, false, true},
        {"tcp-rport sent is the destination", rport80, web_out, false, true, false},
        {"tcp-rport received is the source", rport80, web_in, true, true, false},
        {"sport list second range", sport_list, web_out, false, true, false},
        {"sport list outside", sport_list, dns, false, false, true},
        {"empty tcp list: negated matches TCP", tcp_multi_empty, web_out, false, false, true},
        {"empty tcp list: never UDP", tcp_multi_empty, dns, false, false, false},
        {"udp list on a first fragment", udp_multi_dport, first, false, true, false},
        {"ports never on a later fragment", udp_dport53, later, false, false, false},
        {"port list never on a later fragment", udp_multi_dport, later, false, false, false},
        {"f on a later fragment", f, later, false, true, false},
        {"f on a first fragment", f, first, false, false, true},
        {"fragment on a later fragment", fragment, later, false, true, false},
        {"fragment on a first fragment", fragment, first, false, true, false},
        {"fragment on a whole packet", fragment, dns, false, false, true},
        {"mf on a first fragment", mf, first, false, true, false},
        {"df set", df, web_out, false, true, false},
        {"df clear", df, first, false, false, true},
        {"df never on IPv6", df, v6_udp, false, false, false},
        {"syn on SYN", syn_rule, syn, false, true, false},
        {"syn on SYN-ACK", syn_rule, synack, true, false, true},
        {"syn on SYN with RST", syn_rule, synrst, false, false, true},
        {"syn on UDP: never", syn_rule, dns, false, false, false},
        {"ipv6", ipv6, v6_udp, false, true, false},
        {"ipv6 on IPv4", ipv6, dns, false, false, true},
        {"p 17", p17, dns, false, true, false},
        {"p 1,6 on TCP", p_list, web_out, false, true, false},
        {"p 1,6 on UDP", p_list, dns, false, false, true},
        {"ethp 86dd", ethp, v6_udp, false, true, false},
        {"tos of IPv6 traffic class", tos_b8, v6_udp, false, true, false},
        {"dscp 46", dscp_ef, v6_udp, false, true, false},
        {"ttl below 10 on hop limit 7", ttl_low, v6_udp, false, true, false},
        {"length 140", length, web_out, false, true, false},
        {"data-length of UDP", data_length, dns, false, true, false},
        {"ihl with options", ihl24, ip_rr, false, true, false},
        {"ihl without", ihl24, dns, false, false, true},
        {"ip-opt record route", ip_opt7, ip_rr, false, true, false},
        {"ip-opt none", ip_opt7, dns, false, false, true},
        {"tcp-opt timestamp after MSS and NOPs", tcp_opt8, mss_ts, false, true, false},
        {"tcp-opt: length 0 ends the walk", tcp_opt8, zero_len_opt, false, false, true},
        {"tcp-opt: length 1 ends the walk", tcp_opt8, one_len_opt, false, false, true},
        {"tcp-opt: end of list ends the walk", tcp_opt8, eol_first, false, false, true},
        {"thl 40", thl40, mss_ts, false, true, false},
        {"tcp-length 100", tcp_len, web_out, false, true, false},
        {"udp-length field", udp_len, dns, false, true, false},
        {"is-vlan tagged", is_vlan, dns, false, true, false, tag_7_prio_5},
        {"is-vlan untagged", is_vlan, dns, false, false, true},
        {"vlan-id tagged", vlan_id, dns, false, true, false, tag_7_prio_5},
        {"vlan-prio tagged", vlan_prio, dns, false, true, false, tag_7_prio_5},
        {"vlan-id untagged: never", vlan_id, dns, false, false, false},
        {"vlan-prio with VLAN id 0 counts as untagged", vlan_prio, dns, false, false, false, uint16_t(5 << 13)},
        {"icmp-type 8", echo, ping, false, true, false},
        {"icmp-type 8 on unreachable", echo, unreachable, false, false, true},
        {"icmp-type never on ICMPv6", echo, ping6, false, false, false},
        {"icmp-type 3/-1 matches every code", unreach_any, unreachable, false, true, false},
        {"icmp-type 3/1 on code 4", unreach_code1, unreachable, false, false, true},
        {"icmpv6-type 128", echo6, ping6, false, true, false},
        {"icmp-length either family", icmp_len, ping6, false, true, false},
    };
    for (const row& r : rows) {
        // Direction matters to the local and remote port rows: web_out has destination port 80,
        // which is the local port when the packet is received and the remote one when it is sent.
        packet p(r.pkt, r.received, 0, r.vlan);
        auto rule = r.make();
        EXPECT_EQ(matches(*rule, p.info()), r.plain) << r.what;
        // Set only after the plain match, on the same rule and packet info, so the second result
        // differs from the first through neg alone.
        rule->neg = 1;
        EXPECT_EQ(matches(*rule, p.info()), r.negated) << r.what << " (negated)";
    }
}

// Calls the walk on bare option bytes, without a packet around them, so the lists can end at any
// byte, which a real header padded to 4 bytes could not do.
TEST(rule_header, option_walk_reads_only_the_captured_bytes)
{
    // Kinds 1, 7 and 9 are left out on purpose: the rows use them as misses that the walk has to
    // step over or stop at. 255 checks the last bit of the set.
    const auto all = kinds({2, 3, 4, 5, 8, 30, 255});
    struct row {
        bytes options;
        bool hit;
    };
    // In {9, 40, 8, 10} the length 40 exceeds the 4 bytes present, so the walk must stop although
    // a wanted kind 8 follows. In {9, 2, 255, 2} the step of 2 lands exactly on 255. The empty row
    // passes length 0, where the data pointer may be null.
    const row rows[] = {
        {{}, false},
        {{1, 1, 1}, false},
        {{30}, true},                  // a hit needs no length byte
        {{7}, false},                  // a miss without its length byte ends the walk
        {{9, 40, 8, 10}, false},       // a length past the end ends the walk
        {{9, 2, 255, 2}, true},
    };
    for (const row& r : rows)
        EXPECT_EQ(option_walk_hit(r.options.data(), uint32_t(r.options.size()), all), r.hit);
    const auto only8 = kinds({8});
    // A length of 0 would leave the position unchanged, so a walk without a check for it would
    // never return from these bytes.
    const bytes loop{9, 0, 9, 0};
    EXPECT_FALSE(option_walk_hit(loop.data(), uint32_t(loop.size()), only8));
}

// per_connection tells whether the answer holds for the whole connection, as ports and protocol
// do; length and TCP flags change from packet to packet. Preparation uses this to decide whether a
// filter may set the connection's class.
TEST(rule_header, port_conditions_are_per_connection_and_empty_lists_switch_off)
{
    rule_tcp_multi_dport empty(std::vector<u32_range>{});
    EXPECT_TRUE(empty.per_connection());
    // An empty list can be ruled out before any packet arrives, whatever the port, so the default
    // rule_port is enough here.
    EXPECT_TRUE(empty.never_matches(rule_port{}));
    empty.neg = 1;
    // Negated, the empty list matches every port, so the condition must not be ruled out any more.
    EXPECT_FALSE(empty.never_matches(rule_port{}));
    EXPECT_TRUE(rule_ip_prot(6, 6).per_connection());
    EXPECT_FALSE(rule_length(0, 1).per_connection());
    EXPECT_FALSE(rule_tcp_flags(2, 2).per_connection());
}

}  // namespace
