// headers_test.cpp: the packet header parser, the IPv6 extension walk and the
// TCP option and window helpers.
#include "common/packet/headers.h"

#include <gtest/gtest.h>

#include <string>

#include "common/packet/tests/packet_builder.h"

namespace {

using namespace packet_test;

// The info keeps pointers into the parsed bytes, such as ip_options, so the packet has to outlive
// this result.
struct parsed {
    bool ok;
    cl::packet_info info;
    uint32_t end;   // reader position after the parse
};

parsed parse(bytes& p, uint16_t ether_type, uint8_t flags = 0)
{
    cl::mem_block_rd rd(p.data(), uint32_t(p.size()));
    parsed r{};
    // The flags are input to the parser, so they have to be set before the call.
    r.info.flags = flags;
    r.ok = cl::parse_packet_headers(rd, ether_type, r.info);
    r.end = rd.position();
    return r;
}

TEST(packet_info, parses_what_each_packet_holds)
{
    struct row {
        std::string what;
        bytes packet;
        uint16_t ether_type;
        bool ok;
        uint8_t kind, protocol;
        uint16_t transport_offset, transport_length;
    };
    const bytes payload(12, 0xAB);
    bytes tcp = tcp_header(1000, 80, 1, 0, 0x02, 65535, {2, 4, 5, 0xb4});
    append(tcp, payload);
    bytes udp = udp_header(53, 5353, 20);
    append(udp, payload);
    // The transport length follows the UDP field, 12, and not the 20 bytes present. A length field
    // beyond the data, as in the next packet but at the IP level, makes the parse fail.
    bytes short_udp = udp_header(53, 5353, 12);   // length field below the data
    append(short_udp, payload);
    bytes big = ipv4(17, udp);
    put16(big, 2, 200);   // total length beyond the data
    bytes ipv4_opts = ipv4(6, tcp, {10, 0, 0, 1}, {10, 0, 0, 2}, 64, 0, 0x4000, bytes{1, 1, 1, 0});
    // 185 units of 8 bytes put this fragment at offset 1480. Its first bytes are data and not a
    // UDP header, so the protocol is recorded but the UDP bit of kind stays clear.
    bytes later_fragment = ipv4(17, udp, {10, 0, 0, 1}, {10, 0, 0, 2}, 64, 0, 0x2000 | 185);
    bytes bad_version = ipv4(6, tcp);
    // The low half stays 5, so the header length is still valid and the version alone is wrong.
    bad_version[0] = 0x55;
    bytes bad_offset = ipv4(6, tcp);
    // The high half counts 4-byte words: 4 * 4 = 16, less than the 20 bytes of a TCP header.
    bad_offset[20 + 12] = 0x40;   // TCP data offset 16 bytes
    bytes hop_udp = ext_options(17);
    append(hop_udp, udp);
    bytes frag_later = ext_fragment(17, 1448, false, 7);
    append(frag_later, payload);
    bytes v6_icmp = icmp_header(128, 0);
    // In kind, 0x08 stands for IPv4 and 0x10 for IPv6; 0x20, 0x40 and 0x80 are added for a parsed
    // TCP, UDP or ICMP header. The low three bits are 0 on success and tell where the parse
    // failed: 2 in the IPv4 header, 3 in the IPv6 header, 5 in TCP. So 0x28 is IPv4 with TCP, and
    // 0x0D is IPv4 that failed in its TCP header.
    const row rows[] = {
        {"IPv4 TCP with options", ipv4(6, tcp), 0x0800, true, 0x28, 6, 20, 36},
        {"IPv4 options then TCP", ipv4_opts, 0x0800, true, 0x28, 6, 24, 36},
        {"IPv4 UDP", ipv4(17, udp), 0x0800, true, 0x48, 17, 20, 20},
        {"UDP length field below the data", ipv4(17, short_udp), 0x0800, true, 0x48, 17, 20, 12},
        {"IPv4 ICMP", ipv4(1, icmp_header(8, 0)), 0x0800, true, 0x88, 1, 20, 8},
        {"total length beyond the data", big, 0x0800, false, 0x0A, 0, 0, 0},
        {"wrong version", bad_version, 0x0800, false, 0x0A, 0, 0, 0},
        {"TCP data offset below 20", bad_offset, 0x0800, false, 0x0D, 6, 20, 32},
        {"later IPv4 fragment", later_fragment, 0x0800, true, 0x08, 17, 20, 20},
        {"IPv4 header cut", bytes(19, 0x45), 0x0800, false, 0x0A, 0, 0, 0},
        {"IPv6 hop-by-hop then UDP", ipv6(0, hop_udp), 0x86DD, true, 0x50, 17, 48, 20},
        {"IPv6 ICMPv6", ipv6(58, v6_icmp), 0x86DD, true, 0x90, 58, 40, 8},
        {"IPv6 later fragment", ipv6(44, frag_later), 0x86DD, true, 0x10, 17, 48, 12},
        {"IPv6 header cut", bytes(39, 0x60), 0x86DD, false, 0x13, 0, 0, 0},
        {"ARP", bytes(28, 1), 0x0806, true, 0x00, 0, 0, 0},
    };
    // The row is copied because parse takes bytes that it may modify.
    for (row r : rows) {
        parsed p = parse(r.packet, r.ether_type);
        EXPECT_EQ(p.ok, r.ok) << r.what;
        EXPECT_EQ(p.info.kind, r.kind) << r.what;
        EXPECT_EQ(p.info.protocol, r.protocol) << r.what;
        // Offsets and lengths are compared only after a successful parse, which also leaves the
        // reader at the start of the payload.
        if (r.ok) {
            EXPECT_EQ(p.info.transport_offset, r.transport_offset) << r.what;
            EXPECT_EQ(p.info.transport_length, r.transport_length) << r.what;
            EXPECT_EQ(p.info.payload_offset, p.end) << r.what;
        }
    }
}

TEST(packet_info, records_options_and_fragments)
{
    bytes tcp = tcp_header(1, 2, 3, 4, 0x10, 100, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2});
    // 4 option bytes make the IP header 24 bytes long. The TCP options then start at 24 + 20 = 44
    // and the payload at 24 + 32 = 56. More fragments follow, but the offset is 0, so this first
    // piece still holds the TCP header and it is parsed.
    bytes p = ipv4(6, tcp, {1, 2, 3, 4}, {5, 6, 7, 8}, 64, 0, 0x2000 | 0, bytes{1, 1, 1, 0});
    parsed r = parse(p, 0x0800);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.info.ip_options, p.data() + 20);
    EXPECT_EQ(r.info.ip_options_length(), 4u);
    EXPECT_EQ(r.info.tcp_options, p.data() + 44);
    EXPECT_EQ(r.info.tcp_header_length(), 32u);
    EXPECT_EQ(r.info.more_fragments, 1);
    EXPECT_EQ(r.info.frag_offset, 0);
    EXPECT_EQ(r.info.payload_offset, 56);

    bytes frag = ext_fragment(17, 2960, true, 0x01020304);
    append(frag, bytes(16, 0));
    bytes v6 = ipv6(44, frag);
    r = parse(v6, 0x86DD);
    ASSERT_TRUE(r.ok);
    // The offset is kept in bytes, not in the 8-byte units of the packet.
    EXPECT_EQ(r.info.frag_offset, 2960);
    EXPECT_EQ(r.info.more_fragments, 1);
    EXPECT_EQ(r.info.frag_id, 0x04030201u);   // as it lies in the packet
    // A later fragment has no transport header to point to, so the pointer stays null.
    EXPECT_EQ(r.info.transport_header, nullptr);
}

TEST(packet_info, lengths_from_the_data_for_large_sends)
{
    bytes p = ipv4(17, udp_header(1, 2, 0));
    put16(p, 2, 0);   // total length 0, as in a large send
    parsed r = parse(p, 0x0800);
    EXPECT_FALSE(r.ok);
    // The same bytes pass once the flag is set: the length is then that of the data, 20 + 8 = 28,
    // in place of the 0 in the header.
    r = parse(p, 0x0800, cl::packet_info::flag_length_from_data);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.info.ip_length, 28);
}

TEST(ipv6_skip_ext_headers, walks_skips_and_stops_short)
{
    bytes route_udp = ext_routing(17, 1);
    append(route_udp, udp_header(1, 2, 8));
    // The second byte counts 4-byte words less two, unlike the 8-byte units of the other extension
    // headers.
    bytes auth_tcp{6, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};   // (1 + 2) * 4 bytes
    append(auth_tcp, tcp_header(1, 2, 0, 0, 2, 1));
    struct row { std::string what; bytes packet; uint8_t result; uint8_t routing; };
    // 59 means "no next header" and is also the result when the data ends inside an extension
    // header, so a caller never takes cut bytes for a transport header. A type that the walk
    // doesn't know as an extension, such as 140, is returned as it is.
    const row rows[] = {
        {"routing header with segments left", ipv6(43, route_udp), 17, 1},
        {"authentication header", ipv6(51, auth_tcp), 6, 0},
        {"cut inside hop-by-hop", ipv6(0, bytes{17, 1, 0, 0, 0, 0}), 59, 0},
        {"cut before the fragment header ends", ipv6(44, bytes{17, 0, 0}), 59, 0},
        {"no extension headers", ipv6(6, tcp_header(1, 2, 0, 0, 2, 1)), 6, 0},
        {"type 140 ends the walk", ipv6(140, bytes{}), 140, 0},
    };
    for (row r : rows) {
        cl::mem_block_rd rd(r.packet.data(), uint32_t(r.packet.size()));
        // The walk starts behind the fixed 40-byte IPv6 header, and the caller has to put the
        // reader there. It moves the reader, hence the second set_pos before the run without an
        // info, which must give the same result.
        rd.set_pos(40);
        cl::packet_info info;
        EXPECT_EQ(cl::ipv6_skip_ext_headers(r.packet.data(), rd, &info), r.result) << r.what;
        EXPECT_EQ(info.routing_pending, r.routing) << r.what;
        rd.set_pos(40);
        EXPECT_EQ(cl::ipv6_skip_ext_headers(r.packet.data(), rd, nullptr), r.result) << r.what;
    }
}

TEST(tcp_options_valid, walks_lengths_inside_the_list)
{
    // The length goes in apart from the pointer, because an empty vector may have a null data
    // pointer; with length 0 nothing may be read.
    struct row { bytes options; size_t length; bool valid; };
    const row rows[] = {
        {{2, 1}, 2, false},          // a length of 1
        {{1, 1, 0}, 3, true},
        {{2, 4, 5}, 3, false},       // reaches past the list
        {{2, 4, 5, 0xb4, 1, 3, 3, 8}, 8, true},
        {{8}, 1, false},             // no length byte
        {{}, 0, true},
        {{0, 99, 99}, 3, true},      // end of list
    };
    for (const row& r : rows) EXPECT_EQ(cl::tcp_options_valid(r.options.data(), uint32_t(r.length)), r.valid);
}

TEST(wscale_for_window, smallest_shift_to_65535)
{
    // The shift is the smallest that brings the window down to 65535: 131071 >> 1 is 65535, but
    // 131072 >> 1 is 65536 and needs 2. TCP allows no shift above 14, so windows beyond 65535 <<
    // 14 = 0x3FFFC000 get 14 as well, though they don't fit.
    const std::pair<uint32_t, uint8_t> rows[] = {{0, 0},          {65535, 0},      {65536, 1},
                                                 {131071, 1},     {131072, 2},     {0x3FFFC000u, 14},
                                                 {0x3FFFC001u, 14}, {0xFFFFFFFFu, 14}, {0x20000000u, 14}};
    for (auto [window, shift] : rows) EXPECT_EQ(cl::wscale_for_window(window), shift) << window;
}

}  // namespace
