// next_frame_test.cpp: the connection key read from the first bytes of the
// frame that comes next (the key the analysis then finds its connection
// by, in both directions, for IPv4 and IPv6, TCP and UDP), the frames and
// cut headers it names no key for, and packets handled while a next frame
// is named among more connections than the caches hold.
#include "driver/analyze/tests/analyze_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "driver/common/next_frame.h"

namespace analyze_test {
namespace {

using namespace packet_test;

class next_frame_key : public analyze_fixture {};

bytes udp6_frame(uint16_t sport, uint16_t dport)
{
    return ethernet(0x86DD, ipv6(17, udp_header(sport, dport, 8)));
}

bytes tcp6_frame(uint16_t sport, uint16_t dport)
{
    return ethernet(0x86DD, ipv6(6, tcp_header(sport, dport, 1000, 0, 0x02, 65535)));
}

// An IPv4 frame whose header carries four bytes of options.
bytes udp_frame_with_options()
{
    bytes f = ethernet(0x0800, ipv4(17, udp_header(5003, 53, 8), {192, 168, 1, 10}, {9, 9, 9, 9}, 64, 0, 0x4000,
                                    bytes{1, 1, 1, 0}));
    fix_ipv4_checksum(f);
    fix_transport_checksum(f);
    return f;
}

// The key read from the frame, held in a buffer of exactly its length (a
// read past it is caught by the sanitizer).
bool key_of(const bytes& frame, size_t length, int dir, con_key& key, bool& is_udp)
{
    std::vector<uint8_t> exact(frame.begin(), frame.begin() + std::ptrdiff_t(length));
    return frame_con_key(exact.data(), uint32_t(exact.size()), dir, key, is_udp);
}

TEST_F(next_frame_key, names_the_connection_the_analysis_made_of_the_frame)
{
    connect();
    struct row {
        const char* name;
        bytes frame;
        int dir;
        bool udp;
    };
    const std::vector<row> rows = {
        {"UDP sent", udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000), 0, true},
        {"UDP received", udp_frame({5, 6, 7, 8}, 4001, {192, 168, 1, 10}, 5001), 1, true},
        {"UDP sent, IPv4 options", udp_frame_with_options(), 0, true},
        {"TCP sent", tcp_frame({192, 168, 1, 10}, 5002, {1, 2, 3, 4}, 80, 0x02), 0, false},
        {"TCP received", tcp_frame({5, 6, 7, 8}, 4002, {192, 168, 1, 10}, 22, 0x02), 1, false},
        {"UDP over IPv6 sent", udp6_frame(5004, 4004), 0, true},
        {"TCP over IPv6 received", tcp6_frame(4005, 443), 1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const size_t udp_before = layer.udp.size(), tcp_before = layer.tcp.size();
        if (r.dir)
            receive(r.frame);
        else
            send(r.frame);
        con_key key;
        bool is_udp = !r.udp;
        ASSERT_TRUE(key_of(r.frame, r.frame.size(), r.dir, key, is_udp));
        EXPECT_EQ(is_udp, r.udp);
        if (r.udp) {
            ASSERT_EQ(layer.udp.size(), udp_before + 1);
            EXPECT_NE(layer.udp.record(key), nullptr);
        } else {
            ASSERT_EQ(layer.tcp.size(), tcp_before + 1);
            EXPECT_NE(layer.tcp.find(key), layer.tcp.end());
        }
        // The other direction's key is another connection's.
        con_key other;
        ASSERT_TRUE(key_of(r.frame, r.frame.size(), 1 - r.dir, other, is_udp));
        EXPECT_NE(other, key);
    }
}

TEST_F(next_frame_key, names_no_key_for_other_frames_or_headers_cut_short)
{
    const bytes udp4 = udp_frame({192, 168, 1, 10}, 5000, {1, 2, 3, 4}, 4000);
    const bytes udp6 = udp6_frame(5004, 4004);
    const bytes options = udp_frame_with_options();
    con_key key;
    bool is_udp = false;
    // Every length short of the ports: 14 + 20 + 4, 14 + 40 + 4 and
    // 14 + 24 + 4 bytes.
    for (size_t n = 0; n < 38; ++n)
        EXPECT_FALSE(key_of(udp4, n, 0, key, is_udp)) << n;
    EXPECT_TRUE(key_of(udp4, 38, 0, key, is_udp));
    for (size_t n = 0; n < 58; ++n)
        EXPECT_FALSE(key_of(udp6, n, 0, key, is_udp)) << n;
    EXPECT_TRUE(key_of(udp6, 58, 0, key, is_udp));
    for (size_t n = 0; n < 42; ++n)
        EXPECT_FALSE(key_of(options, n, 0, key, is_udp)) << n;
    EXPECT_TRUE(key_of(options, 42, 0, key, is_udp));

    bytes later_fragment = ethernet(0x0800, ipv4(17, udp_header(1, 2, 8), {1, 1, 1, 1}, {2, 2, 2, 2}, 64, 0, 0x2001));
    bytes icmp = ethernet(0x0800, ipv4(1, bytes(8, 0)));
    bytes short_ihl = udp4;
    short_ihl[14] = 0x44;
    bytes not_v4 = udp4;
    not_v4[14] = 0x65;
    bytes arp = ethernet(0x0806, bytes(28, 0));
    bytes with_extension = ethernet(0x86DD, ipv6(0, [] {
                                        bytes t = ext_options(17);
                                        append(t, udp_header(1, 2, 8));
                                        return t;
                                    }()));
    for (const bytes* f : {&later_fragment, &icmp, &short_ihl, &not_v4, &arp, &with_extension})
        EXPECT_FALSE(key_of(*f, f->size(), 0, key, is_udp));
    EXPECT_FALSE(frame_con_key(nullptr, 64, 0, key, is_udp));
}

// More flows than the caches hold, so that the analysis fetches ahead:
// each packet comes while the next frame is named (a frame of another
// flow, one of no flow, one cut short, or none), and every flow counts
// its own packets and no other's.
TEST_F(next_frame_key, packets_handled_with_a_next_frame_count_as_without)
{
    the_analysis_vars().max_udp_cons = 10000;
    connect();
    const uint16_t flows = 5000;
    auto flow = [](uint16_t i) { return udp_frame({192, 168, 1, 10}, uint16_t(10000 + i), {1, 2, 3, 4}, 4000); };
    for (uint16_t i = 0; i < flows; ++i)
        send(flow(i));
    ASSERT_EQ(layer.udp.size(), flows);
    const bytes stranger = udp_frame({192, 168, 1, 10}, 9, {4, 3, 2, 1}, 9);
    for (uint16_t i = 0; i < flows; ++i) {
        const bytes next = flow(uint16_t((i * 7 + 1) % flows));
        next_frame hint;
        switch (i % 4) {
        case 0: hint = {next.data(), uint32_t(next.size()), 0}; break;
        case 1: hint = {stranger.data(), uint32_t(stranger.size()), 0}; break;
        case 2: hint = {next.data(), 20, 1}; break;
        default: break;
        }
        next_frame_scope ahead(hint);
        send(flow(i));
    }
    EXPECT_EQ(the_next_frame.data, nullptr);
    ASSERT_EQ(layer.udp.size(), flows);
    for (auto& [key, con] : layer.udp)
        ASSERT_EQ(con->pkts[0], 2u) << key.local_port;
}

}  // namespace
}  // namespace analyze_test
