// checksum_test.cpp: Internet checksums, pseudo headers, transport checksums
// and incremental updates, with a property test over random packets.
#include "common/packet/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "common/packet/tests/packet_builder.h"
#include "common/packet/transfer_block.h"

namespace {

using namespace packet_test;

// Reads two bytes as a little-endian load does, first byte low, which is the word order the
// expected sums here are built in.
uint16_t memory_word(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

TEST(inet_checksum, rfc_1071_example_header)
{
    bytes h{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
            0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    uint16_t sum = cl::inet_checksum(0, h.data(), h.size());
    // The sum goes in as it lies in memory, without a byte swap. Read as big-endian words, the
    // header adds up to 0x2479C, folded 0x479E, whose complement is the 0xB861 tested below.
    std::memcpy(&h[10], &sum, 2);
    EXPECT_EQ(h[10], 0xb8);
    EXPECT_EQ(h[11], 0x61);
    // With its checksum in place a header sums to 0xFFFF, and the complement of that is 0.
    EXPECT_EQ(cl::inet_checksum(0, h.data(), h.size()), 0);
}

TEST(inet_checksum, pieces_and_empty_input)
{
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t first = cl::inet_checksum_add(0, data, 3);
    // The first piece has 3 bytes, so the second starts at an odd offset and its bytes belong to
    // the other halves of the words; the last argument says so.
    EXPECT_EQ(cl::inet_checksum(first, data + 3, 5, true), cl::inet_checksum(0, data, 8));
    EXPECT_EQ(cl::inet_checksum(0, data, 0), 0xFFFF);
    // The wide loop and the word loop agree on long buffers at every length.
    std::mt19937 rng(7);
    bytes big(301);
    for (auto& b : big) b = uint8_t(rng());
    for (size_t n = 0; n <= big.size(); ++n) {
        uint32_t slow = 0;
        for (size_t i = 0; i + 1 < n; i += 2) slow += memory_word(&big[i]);
        // An odd last byte counts as the low half of a word whose other byte is 0. At most 151
        // words are added, so the 32-bit sum cannot overflow.
        if (n & 1) slow += big[n - 1];
        EXPECT_EQ(cl::inet_checksum(0, big.data(), n), uint16_t(~cl::inet_checksum_fold(slow))) << n;
    }
}

TEST(inet_checksum_chain, odd_span_boundaries)
{
    bytes data(61);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
    cl::transfer_block* b = cl::transfer_block_new(0, 4, 0, 0);
    // The spans hold 7, 1, 25 and 28 bytes. The second and the fourth start at the odd offsets 7
    // and 33, and the one-byte span brings the third back to an even one.
    const uint32_t cuts[5] = {0, 7, 8, 33, 61};
    for (int i = 0; i < 4; ++i) b->spans()[i] = {data.data() + cuts[i], cuts[i + 1] - cuts[i]};
    b->recount_length();
    b->pkt.own_nbl = b;
    EXPECT_EQ(cl::inet_checksum_chain(0x1234, *b, 61), cl::inet_checksum(0x1234, data.data(), 61));
    b->set_pos(0);
    EXPECT_EQ(cl::inet_checksum_chain(0, *b, 20), cl::inet_checksum(0, data.data(), 20));
    EXPECT_EQ(b->position(), 20u);
    b->release();
}

// The pointers in info lead into data, so data must not be resized or replaced between a parse and
// the use of the record.
struct packet {
    bytes data;
    cl::packet_info info;
};

// Leaves the reader at the transport header, where the checksum calls that take a record start.
bool parse(packet& p, bool v6, cl::mem_block_rd& rd)
{
    rd.reset(p.data.data(), uint32_t(p.data.size()));
    if (!p.info.parse(rd, v6 ? cl::ether_type_ipv6 : cl::ether_type_ipv4)) return false;
    rd.set_pos(p.info.transport_offset);
    return true;
}

// Answers 0 for a right checksum. The parse is tested with EXPECT because ASSERT needs a function
// that returns void.
uint16_t check(packet& p, bool v6)
{
    cl::mem_block_rd rd;
    EXPECT_TRUE(parse(p, v6, rd));
    return cl::transport_checksum_check(rd, p.info);
}

TEST(set_transport_checksum, fills_the_field_of_each_protocol)
{
    bytes frag_udp = ext_fragment(17, 0, false, 1);   // an atomic fragment: not a fragment
    append(frag_udp, udp_header(33434, 33435, 16));
    frag_udp.resize(frag_udp.size() + 8, 0x5A);
    // field is the checksum's offset in the whole packet: 20 + 16 = 36 for TCP over IPv4, and 40 +
    // 8 + 6 = 54 for UDP behind the fragment header.
    struct row { std::string what; bytes p; bool v6; size_t field; };
    const row rows[] = {
        {"ICMP echo over IPv4", ipv4(1, icmp_header(8, 0, 0x00010002)), false, 22},
        {"ICMPv6 echo", ipv6(58, icmp_header(128, 0, 0x00010002)), true, 42},
        {"TCP over IPv4", ipv4(6, tcp_header(1, 2, 3, 4, 0x18, 500, {1, 1, 1, 0})), false, 36},
        {"UDP over IPv4", ipv4(17, udp_header(1, 2, 8)), false, 26},
        {"UDP behind an IPv6 fragment header", ipv6(44, frag_udp), true, 54},
    };
    for (row r : rows) {
        cl::mem_block_rd rd(r.p.data(), uint32_t(r.p.size()));
        cl::set_transport_checksum(rd, r.v6);
        // A UDP field of 0 over IPv4 means no checksum and would pass the check, so the field is
        // tested first.
        EXPECT_NE(memory_word(&r.p[r.field]), 0) << r.what;
        packet pk{r.p, {}};
        EXPECT_EQ(check(pk, r.v6), 0) << r.what;
    }
    // ICMP over IPv4 sums no pseudo header: the checksum covers the message alone.
    bytes icmp = icmp_header(8, 0, 0x00010002);
    bytes p = ipv4(1, icmp);
    cl::mem_block_rd rd(p.data(), uint32_t(p.size()));
    cl::set_transport_checksum(rd, false);
    EXPECT_EQ(cl::inet_checksum(0, p.data() + 20, 8), 0);
}

TEST(set_transport_checksum, leaves_what_it_cannot_sum)
{
    bytes route_udp = ext_routing(17, 2);
    append(route_udp, udp_header(1, 2, 12));
    route_udp.resize(route_udp.size() + 4, 1);
    bytes later = ext_fragment(17, 8, false, 1);
    later.resize(later.size() + 8, 1);
    // The UDP length says 100 but 16 bytes are here; the rest would be in later fragments, so no
    // full sum can be made.
    bytes first_of_many = udp_header(1, 2, 100);
    first_of_many.resize(16, 1);
    struct row { std::string what; bytes p; bool v6; };
    const row rows[] = {
        {"routing header with segments left", ipv6(43, route_udp), true},
        {"later fragment", ipv6(44, later), true},
        {"first of several fragments", ipv4(17, first_of_many, {1, 1, 1, 1}, {2, 2, 2, 2}, 64, 0, 0x2000), false},
        {"GRE", ipv4(47, bytes(12, 3)), false},
        {"headers that do not parse", bytes(30, 0x45), false},
    };
    // In the last row, thirty bytes of 0x45 pass as version 4 with a 20-byte header, but the total
    // length 0x4545 is far above 30 and the parse fails.
    for (row r : rows) {
        const bytes before = r.p;
        cl::mem_block_rd rd(r.p.data(), uint32_t(r.p.size()));
        cl::set_transport_checksum(rd, r.v6);
        EXPECT_EQ(r.p, before) << r.what;
    }
    bytes p = ipv6(43, route_udp);
    packet pk{p, {}};
    cl::mem_block_rd rd;
    ASSERT_TRUE(parse(pk, true, rd));
    EXPECT_EQ(cl::set_transport_checksum(rd, pk.info), 0);
    EXPECT_EQ(cl::ip_pseudo_header_sum(pk.info), 0u);
}

TEST(set_transport_checksum, udp_zero_is_sent_as_all_ones)
{
    // Search a payload word that makes the sum come out as zero.
    for (uint32_t w = 0; w <= 0xFFFF; ++w) {
        bytes udp = udp_header(1, 2, 10);
        udp.push_back(uint8_t(w >> 8));
        udp.push_back(uint8_t(w));
        packet pk{ipv4(17, udp), {}};
        cl::mem_block_rd rd;
        ASSERT_TRUE(parse(pk, false, rd));
        const uint16_t full = cl::inet_checksum_chain(cl::ip_pseudo_header_sum(pk.info), rd, 10);
        if (full != 0) continue;
        rd.set_pos(pk.info.transport_offset);
        // Both values are zero in one's complement, but a UDP field of 0 would mean that no
        // checksum was sent.
        EXPECT_EQ(cl::set_transport_checksum(rd, pk.info), 0xFFFF);
        EXPECT_EQ(check(pk, false), 0);
        return;
    }
    FAIL() << "no payload word gives a zero sum";
}

TEST(transport_checksum_check, udp_without_checksum_over_ipv4_is_right)
{
    packet pk{ipv4(17, udp_header(1, 2, 8)), {}};
    EXPECT_EQ(check(pk, false), 0);
    bytes v6 = ipv6(17, udp_header(1, 2, 8));   // over IPv6 the field is required
    packet pk6{v6, {}};
    EXPECT_NE(check(pk6, true), 0);
}

TEST(pseudo_header_sum16, folds_without_complement)
{
    packet pk{ipv4(6, tcp_header(1, 2, 3, 4, 2, 100)), {}};
    cl::mem_block_rd rd;
    ASSERT_TRUE(parse(pk, false, rd));
    // 192.168.0.1 + 192.168.0.199 + protocol 6 + length 20, in memory order.
    uint32_t expect = memory_word(&pk.data[12]) + memory_word(&pk.data[14]) + memory_word(&pk.data[16]) +
                      memory_word(&pk.data[18]) + (6 << 8) + (20 << 8);
    // In expect, 6 << 8 and 20 << 8 are the big-endian words 0x0006 and 0x0014 read low byte
    // first.
    EXPECT_EQ(cl::pseudo_header_sum16(pk.info), cl::inet_checksum_fold(expect));
}

// Random packets: set the checksum, check it, then patch one byte or one
// 16-bit field in the transport part and check again; the patched checksum
// equals a full recomputation.
TEST(checksum_property, set_check_patch_check)
{
    // A fixed seed gives the same packets in each run, so a failing round can be repeated.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 400; ++round) {
        const bool v6 = rng() & 1;
        const int kind = int(rng() % 3);
        bytes payload(rng() % 90);
        for (auto& b : payload) b = uint8_t(rng());
        bytes transport;
        uint8_t proto;
        if (kind == 0) {
            transport = tcp_header(uint16_t(rng()), uint16_t(rng()), rng(), rng(), uint8_t(rng()), uint16_t(rng()));
            proto = 6;
        } else if (kind == 1) {
            // The length field must match the bytes sent, because the parser cuts the transport
            // part to it.
            transport = udp_header(uint16_t(rng()), uint16_t(rng()), uint16_t(8 + payload.size()));
            proto = 17;
        } else {
            transport = icmp_header(v6 ? 128 : 8, 0, rng());
            proto = v6 ? 58 : 1;
        }
        append(transport, payload);
        packet pk{v6 ? ipv6(proto, transport) : ipv4(proto, transport, {uint8_t(rng()), 2, 3, 4}), {}};
        const size_t ip_len = v6 ? 40 : 20;
        cl::mem_block_rd rd(pk.data.data(), uint32_t(pk.data.size()));
        cl::set_transport_checksum(rd, v6);
        ASSERT_EQ(check(pk, v6), 0) << "round " << round;

        uint8_t* cs = pk.data.data() + ip_len + cl::checksum_offset_of_protocol(proto);
        // Bytes that may change: not the checksum itself, nor what moves the
        // headers (the TCP data offset, the UDP length).
        auto fixed = [&](size_t i) {
            const size_t t = i - ip_len;
            // The size test comes first and also serves the question about at + 1, which can lie
            // one past the last byte.
            return i >= pk.data.size() || pk.data.data() + i == cs || pk.data.data() + i == cs + 1 ||
                   (kind == 0 && t == 12) || (kind == 1 && (t == 4 || t == 5));
        };
        size_t at;
        do at = ip_len + rng() % transport.size();
        while (fixed(at));
        // A 16-bit patch needs its second byte free as well; otherwise a single byte is changed.
        if (!fixed(at + 1) && (rng() & 1))
            cl::csum_replace_u16(&pk.data[at], uint16_t(rng()), cs);
        else
            cl::csum_replace_byte(&pk.data[at], uint8_t(rng()), cs);
        ASSERT_EQ(check(pk, v6), 0) << "round " << round << " at " << at;

        const uint16_t patched = cl::get_be16(cs);
        rd.reset(pk.data.data(), uint32_t(pk.data.size()));
        cl::set_transport_checksum(rd, v6);
        const uint16_t full = cl::get_be16(cs);
        // 0 and 0xFFFF stand for the same sum, and an incremental update may end on the one where
        // a full sum ends on the other.
        EXPECT_TRUE(patched == full || (patched | full) == 0xFFFF) << "round " << round;
    }
}

TEST(csum_replace, odd_field_matches_recomputation)
{
    bytes p = ipv4(6, tcp_header(1000, 2000, 0x01020304, 0, 0x02, 1000, {2, 4, 5, 0xb4, 1, 3, 3, 2}));
    cl::mem_block_rd rd(p.data(), uint32_t(p.size()));
    cl::set_transport_checksum(rd, false);
    uint8_t* cs = &p[36];
    // The field is at byte 43, 7 bytes from the checksum at 36, so its two bytes fall in different
    // words of the sum. It covers the last MSS byte and the option after it.
    cl::csum_replace_u16(&p[20 + 23], 0x0578, cs);   // an odd distance from the checksum
    const uint16_t patched = cl::get_be16(cs);
    rd.reset(p.data(), uint32_t(p.size()));
    cl::set_transport_checksum(rd, false);
    EXPECT_EQ(patched, cl::get_be16(cs));
    EXPECT_EQ(p[43], 0x05);
    EXPECT_EQ(p[44], 0x78);
    // The aligned form and the explicit flags give the same as the derived ones.
    cl::csum_replace_u16_at(&p[20 + 14], 4321, cs, true);
    // This byte is at 33, 3 away from the checksum, hence false; the window field above is at 34,
    // 2 away, hence true.
    cl::csum_replace_byte_at(&p[20 + 13], 0x12, cs, false);
    packet pk{p, {}};
    EXPECT_EQ(check(pk, false), 0);
}

TEST(checksum_offset_of_protocol, known_protocols)
{
    EXPECT_EQ(cl::checksum_offset_of_protocol(1), 2u);
    EXPECT_EQ(cl::checksum_offset_of_protocol(58), 2u);
    EXPECT_EQ(cl::checksum_offset_of_protocol(6), 16u);
    EXPECT_EQ(cl::checksum_offset_of_protocol(17), 6u);
    // 0 stands for a protocol without a known checksum field.
    EXPECT_EQ(cl::checksum_offset_of_protocol(47), 0u);
}

}  // namespace
