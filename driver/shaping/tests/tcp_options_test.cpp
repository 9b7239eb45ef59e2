// tcp_options_test.cpp: the SYN option rewriting of a started driver's
// settings on single segments: options added to a local SYN with lengths and
// checksums right, the header already full, the MSS aligned and clamped, the
// timestamp removed, an added window scale hidden from the local stack and
// the windows rescaled, the checksum left to an adapter that completes it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "driver/analyze/tests/analyze_fixture.h"
#include "driver/control/chain_parts.h"
#include "driver/control/global_settings.h"
#include "driver/port/tests/command_fixture.h"
#include "driver/shaping/tcp_options.h"
#include "driver/shaping/tests/tcp_fixture.h"
#include "driver/shaping/ts_tcpfast.h"

namespace {

using packet_test::bytes;

struct test_parts : chain_parts {};

// The frame's IP and TCP checksums are right.
void expect_checksums_right(const bytes& frame)
{
    bytes f = frame;
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    cl::packet_info pi;
    const bool v6 = f[12] == 0x86;
    ASSERT_TRUE(pi.parse(rd, v6 ? cl::ether_type_ipv6 : cl::ether_type_ipv4));
    if (!v6)
        EXPECT_EQ(cl::inet_checksum(0, pi.ip_header, (pi.ip_header[0] & 0x0F) * 4u), 0) << "IP header checksum";
    rd.set_pos(pi.transport_offset);
    EXPECT_EQ(cl::transport_checksum_check(rd, pi), 0) << "TCP checksum";
}

// What the frame's TCP checksum check leaves: 0 when the sum is right.
uint16_t tcp_residual(const bytes& frame)
{
    bytes f = frame;
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    cl::packet_info pi;
    if (!pi.parse(rd, f[12] == 0x86 ? cl::ether_type_ipv6 : cl::ether_type_ipv4))
        return 0xFFFF;
    rd.set_pos(pi.transport_offset);
    return cl::transport_checksum_check(rd, pi);
}

// An IPv6 frame from 2001:db8::10 to 2001:db8::2 around a TCP header.
bytes ipv6_frame(bool rx, const tcp_test::segment& s)
{
    bytes t = packet_test::tcp_header(rx ? 80 : 5000, rx ? 5000 : 80, s.seq, s.ack, s.flags, s.window, s.options);
    bytes ip = packet_test::ipv6(6, t);
    const uint8_t local[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    uint8_t remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    std::copy(rx ? remote : local, (rx ? remote : local) + 16, ip.begin() + 8);
    std::copy(rx ? local : remote, (rx ? local : remote) + 16, ip.begin() + 24);
    bytes f = packet_test::ethernet(0x86DD, ip);
    analyze_test::fix_transport_checksum(f);
    return f;
}

class syn_options : public ::testing::Test {
protected:
    syn_options()
    {
        g().expand_rwin = true;
        parts.info = &status;
        status.ts_state = 2;
    }

    static global_settings& g() { return *the_global_settings(); }

    // The segment after the option scan (sent: from the local host).
    bytes scan(const bytes& frame, bool received, uint8_t offload = offload_unchecked)
    {
        cl::transfer_block* b = analyze_test::make_block(frame);
        ts_info& i = prepare(b, received, offload);
        tcp_option_scan(&context, i, con());
        return take(b);
    }
    // The segment after the SYN rewriting layer.
    bytes rewrite(const bytes& frame, bool received, uint8_t offload = offload_unchecked)
    {
        cl::transfer_block* b = analyze_test::make_block(frame);
        prepare(b, received, offload);
        ts_tcpfast layer(&parts);
        layer.rewrite_syn(b);
        return take(b);
    }
    static bytes sent(const tcp_test::segment& s) { return tcp_test::segment_frame(false, s); }
    static bytes received(const tcp_test::segment& s) { return tcp_test::segment_frame(true, s); }
        static uint16_t window_of(const bytes& f) { return uint16_t(f[48] << 8 | f[49]); }

    command_test::driver_fixture drv;
    rwin_expand_context context{true, 0};
    stat_info status{};
    test_parts parts;
    std::unique_ptr<tcp_con> held = std::make_unique<tcp_con>();
    tcp_con& con() { return *held; }

private:
    ts_info& prepare(cl::transfer_block* b, bool received, uint8_t offload)
    {
        ts_info& i = *ts_info_of(b);
        if (received)
            i.flags |= tsf_received;
        i.entry.offload_flags = offload;
        i.tcp = &con();
        return i;
    }
    static bytes take(cl::transfer_block* b)
    {
        bytes out;
        for (uint64_t i = 0; i < b->spans_in_use(); ++i)
            out.insert(out.end(), b->spans()[i].data, b->spans()[i].data + b->spans()[i].length);
        out.resize(std::min<size_t>(out.size(), b->length()));
        b->release();
        return out;
    }
};

TEST_F(syn_options, a_local_syn_of_20_bytes_leaves_with_28_and_its_lengths_and_checksums_right)
{
    context.expand_wscale = 5;
    for (const bool v6 : {false, true}) {
        held = std::make_unique<tcp_con>();
        const tcp_test::segment syn{1000, 0, tcp_syn, 65535};
        const bytes before = v6 ? ipv6_frame(false, syn) : sent(syn);
        const bytes after = scan(before, false);
        ASSERT_EQ(after.size(), before.size() + 8) << v6;
        const size_t tcp = v6 ? 54 : 34;
        EXPECT_EQ(after[tcp + 12] >> 4, 7) << v6;   // 28 bytes
        EXPECT_EQ(bytes(after.begin() + tcp + 20, after.begin() + tcp + 28), (bytes{3, 3, 5, 1, 2, 4, 2, 24})) << v6;
        if (v6)
            EXPECT_EQ(after[18] << 8 | after[19], 28);                     // payload length
        else
            EXPECT_EQ(after[16] << 8 | after[17], 48);                     // total length
        expect_checksums_right(after);
        EXPECT_EQ(con().tx.wscale_in, 0);
        EXPECT_EQ(con().tx.wscale_out, 5);
        EXPECT_EQ(con().tx.had_wsopt, 0);
    }
}

// A remote SYN without MSS gets one; its checksum, which the adapter did
// not check, is carried along: a right one stays right, a wrong one stays
// wrong by the same amount, so the stack still throws a damaged SYN away.
TEST_F(syn_options, a_received_syn_keeps_its_checksum_right_or_wrong_when_an_mss_is_added)
{
    for (const bool v6 : {false, true}) {
        for (const bool damaged : {false, true}) {
            held = std::make_unique<tcp_con>();
            const tcp_test::segment syn{1000, 0, tcp_syn, 65535, {1, 3, 3, 7}};
            bytes before = v6 ? ipv6_frame(true, syn) : received(syn);
            const size_t tcp = v6 ? 54 : 34;
            if (damaged)
                before[tcp + 4] ^= 0x5A;   // a sequence byte changed on the way
            const bytes after = scan(before, true);
            ASSERT_EQ(after.size(), before.size() + 4) << v6 << damaged;
            EXPECT_EQ(after[tcp + 12] >> 4, 7) << v6 << damaged;
            EXPECT_EQ(bytes(after.begin() + tcp + 24, after.begin() + tcp + 28), (bytes{2, 4, 2, 24}));
            EXPECT_EQ(tcp_residual(after), tcp_residual(before)) << v6 << damaged;
            EXPECT_EQ(tcp_residual(after) != 0, damaged) << v6;
            if (!v6) {
                bytes ip(after.begin() + 14, after.begin() + 34);
                EXPECT_EQ(cl::inet_checksum(0, ip.data(), 20), 0) << "IP header checksum";
            }
        }
    }
}

TEST_F(syn_options, nothing_is_added_to_a_full_or_ended_option_list_or_while_expansion_is_off)
{
    const bytes full = sent({1000, 0, tcp_syn, 65535, bytes(40, 1)});
    EXPECT_EQ(scan(full, false), full);
    // Behind an end-of-list option the other end would not read them.
    const bytes ended = sent({1000, 0, tcp_syn, 65535, {2, 4, 5, 0xB4, 0, 0, 0, 0}});
    EXPECT_EQ(scan(ended, false), ended);
    EXPECT_EQ(con().tx.wscale_out, 0);
    g().expand_rwin = false;
    const bytes bare = sent({1000, 0, tcp_syn, 65535});
    EXPECT_EQ(scan(bare, false), bare);
}

// A sent packet whose checksum the adapter completes holds the pseudo
// header's sum: it grows by the added length, and nothing else is summed.
TEST_F(syn_options, an_adapter_checksum_gets_the_pseudo_header_sum_of_the_longer_segment)
{
    bytes before = sent({1000, 0, tcp_syn, 65535});
    {
        cl::mem_block_rd rd(before.data() + 14, uint32_t(before.size() - 14));
        cl::packet_info pi;
        ASSERT_TRUE(pi.parse(rd, cl::ether_type_ipv4));
        const uint16_t sum = cl::pseudo_header_sum16(pi);   // in memory order, as the field holds it
        std::memcpy(pi.transport_header + 16, &sum, 2);
    }
    const uint16_t ip_sum = uint16_t(before[24] << 8 | before[25]);
    const bytes after = scan(before, false, offload_ip_good | offload_l4_good | offload_unchecked);
    ASSERT_EQ(after.size(), before.size() + 8);
    bytes copy = after;
    cl::mem_block_rd rd(copy.data() + 14, uint32_t(copy.size() - 14));
    cl::packet_info pi;
    ASSERT_TRUE(pi.parse(rd, cl::ether_type_ipv4));
    uint16_t field;
    std::memcpy(&field, pi.transport_header + 16, 2);
    EXPECT_EQ(field, cl::pseudo_header_sum16(pi));
    EXPECT_EQ(after[24] << 8 | after[25], ip_sum);   // the adapter computes the header checksum too
    EXPECT_EQ(after[16] << 8 | after[17], 48);
}

TEST_F(syn_options, an_added_window_scale_is_hidden_from_the_local_stack_and_windows_rescaled)
{
    context.expand_wscale = 3;
    scan(sent({1000, 0, tcp_syn, 65535}), false);
    const bytes synack = received({5000, 1001, tcp_syn | tcp_ack, 65535, {2, 4, 5, 0xB4, 3, 3, 7, 1}});
    const bytes up = scan(synack, true);
    EXPECT_EQ(bytes(up.begin() + 58, up.begin() + 61), (bytes{1, 1, 1}));
    expect_checksums_right(up);
    const bytes ack = scan(received({5001, 1001, tcp_ack, 100}), true);
    EXPECT_EQ(window_of(ack), 12800);
    expect_checksums_right(ack);
    EXPECT_EQ(window_of(scan(received({5001, 1001, tcp_ack, 1000}), true)), 65535);
    // The local stack's windows read with shift 0 reach the remote end
    // that reads them with shift 3.
    const bytes out = scan(sent({1001, 5001, tcp_ack, 800}), false);
    EXPECT_EQ(window_of(out), 100);
    EXPECT_EQ(window_of(scan(sent({1001, 5001, tcp_ack, 4}), false)), 1);
    expect_checksums_right(out);
}

TEST_F(syn_options, a_syn_ack_without_window_scale_leaves_every_window_alone)
{
    context.expand_wscale = 3;
    scan(sent({1000, 0, tcp_syn, 65535}), false);
    scan(received({5000, 1001, tcp_syn | tcp_ack, 65535, {2, 4, 5, 0xB4}}), true);
    EXPECT_EQ(window_of(scan(received({5001, 1001, tcp_ack, 100}), true)), 100);
    EXPECT_EQ(window_of(scan(sent({1001, 5001, tcp_ack, 100}), false)), 100);
}

TEST_F(syn_options, align_mss_rounds_down_to_the_expanded_shift_but_never_to_28_or_less)
{
    g().align_mss = true;
    context.expand_wscale = 10;
    const bytes a = scan(sent({1000, 0, tcp_syn, 65535, {2, 4, 0x05, 0xB4, 3, 3, 2, 1}}), false);
    EXPECT_EQ(a[56] << 8 | a[57], 1024);
    EXPECT_EQ(con().tx.mss, 1024);
    expect_checksums_right(a);
    held = std::make_unique<tcp_con>();
    const bytes b = scan(sent({1000, 0, tcp_syn, 65535}), false);
    EXPECT_EQ(bytes(b.begin() + 58, b.begin() + 62), (bytes{2, 4, 2, 24}));   // 536 masked is 0: left
}

TEST(tcp_mss_clamp, the_cell_fit_lowers_the_mss_to_536_at_least_and_never_raises_it)
{
    const auto none = [](uint32_t size) { return size; };
    // 48-byte cells with 40 bytes of overhead: 1500 bytes fit to 1496.
    const auto pppoe = [](uint32_t size) { return (size + 40) / 48 * 48 - 40; };
    const auto to_540 = [](uint32_t) { return 540u; };
    struct row {
        uint16_t mss;
        bool ipv6;
        uint16_t none, pppoe, to_540;
    };
    const row rows[] = {{1460, false, 1460, 1456, 536}, {1440, true, 1440, 1436, 536},
                        {600, false, 600, 592, 536},     {500, false, 500, 500, 500}};
    for (const row& r : rows) {
        EXPECT_EQ(tcp_mss_clamp(r.mss, 0xFFFFFFFF, r.ipv6, none), r.none) << r.mss;
        EXPECT_EQ(tcp_mss_clamp(r.mss, 0xFFFFFFFF, r.ipv6, pppoe), r.pppoe) << r.mss;
        EXPECT_EQ(tcp_mss_clamp(r.mss, 0xFFFFFFFF, r.ipv6, to_540), r.to_540) << r.mss;
    }
}

// A received SYN whose checksum the adapter did not verify leaves its
// timestamp with the checksum corrected, so the stack takes it; a SYN with
// a window-scale shift keeps its timestamp.
TEST_F(syn_options, the_timestamp_of_a_syn_without_window_scaling_becomes_nops_with_the_checksum_right)
{
    g().handle_tsopt = true;
    const bytes ts = {8, 10, 0, 0, 0, 7, 0, 0, 0, 0};
    struct row {
        bool received;
        uint8_t shift;
        bool removed;
    };
    for (const row& r : {row{true, 0, true}, row{false, 0, true}, row{true, 7, false}, row{false, 7, false}}) {
        bytes options = {1, 3, 3, r.shift};
        options.insert(options.end(), ts.begin(), ts.end());
        options.insert(options.end(), {1, 1});
        const tcp_test::segment syn{1000, 0, tcp_syn, 65535, options};
        const bytes before = r.received ? received(syn) : sent(syn);
        const bytes after = rewrite(before, r.received);
        const bytes got(after.begin() + 58, after.begin() + 68);
        EXPECT_EQ(got, r.removed ? bytes(10, 1) : ts) << r.received << int(r.shift);
        expect_checksums_right(after);
    }
}

TEST_F(syn_options, handle_mss_without_cell_framing_leaves_the_mss)
{
    g().handle_mss = true;
    const bytes before = received({1000, 0, tcp_syn, 65535, {2, 4, 0x05, 0xB4}});
    EXPECT_EQ(rewrite(before, true), before);
}

}  // namespace
