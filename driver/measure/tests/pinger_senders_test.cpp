// pinger_senders_test.cpp: the pings as they leave: kernel echo requests
// with and without payload, kernel UDP probes, the ping-queue record, and
// UDP probes matched to the ICMP errors they cause.
#include <gtest/gtest.h>

#include "common/packet/checksum.h"
#include "common/packet/headers.h"
#include "driver/common/ts_info.h"
#include "driver/control/driver_clock.h"
#include "driver/control/driver_statics.h"
#include "driver/measure/tests/pinger_fixture.h"

using namespace pinger_test;

namespace {

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A block holding the frame, its record parsed.
cl::transfer_block* frame_block(const bytes& frame)
{
    cl::transfer_block* block = cl::transfer_block_new(uint32_t(frame.size()), 1, ts_info_area_size, 0);
    std::memcpy(block->own_data(), frame.data(), frame.size());
    block->set_fill_length(uint32_t(frame.size()));
    block->spans()[0] = {block->own_data(), uint32_t(frame.size())};
    block->set_length(uint32_t(frame.size()));
    ts_info_parse_frame(block);
    return block;
}

// A parsed record of a sent frame, as the analysis sees it leave.
struct parsed {
    cl::transfer_block* block = nullptr;
    ts_info* info = nullptr;
    explicit parsed(const bytes& frame, uint64_t now_us = 0)
    {
        block = frame_block(frame);
        info = ts_info_of(block);
        info->hdr = block->own_data() + 14;
        const uint8_t* ip = info->hdr;
        std::memset(info->src, 0, 16);
        std::memset(info->dst, 0, 16);
        info->src[10] = info->src[11] = info->dst[10] = info->dst[11] = 0xff;
        std::memcpy(info->src + 12, ip + 12, 4);
        std::memcpy(info->dst + 12, ip + 16, 4);
        info->ttl = ip[8];
        info->ip_len = uint16_t(frame.size() - 14);
        info->time_us = now_us;
    }
    ~parsed() { block->release(); }
};

}  // namespace

// The payload pattern is one of the driver's statics: built for the test.
class payload_statics {
public:
    payload_statics()
    {
        for (const static_row& row : driver_static_rows())
            if (std::string_view(row.name) == "ping payload")
                row.init();
    }
    ~payload_statics() { rt::run_exit_callbacks(); }
};

TEST(pinger_senders, kernel_echo_requests)
{
    payload_statics statics;
    ASSERT_NE(ping_payload(), nullptr);
    pinger_chain c;
    meta_pinger& m = *c.pinger;
    struct row {
        uint32_t payload;
        uint16_t sequence;
        uint16_t built_mark;
    };
    // Without payload the first counter and the pinger-built mark; with a
    // payload of 3000 bytes the second counter, the pattern twice, no mark.
    const row rows[] = {{0, 0, 1}, {0, 1, 1}, {3000, 0, 0}, {1400, 1, 0}};
    for (const row& r : rows) {
        c.port->sent.clear();
        c.port->built_marks.clear();
        c.at(0, 4).ping_to(v4(1, 2, 3, 4), 9, r.payload);
        ASSERT_EQ(c.port->sent.size(), 1u);
        const bytes& f = c.port->sent[0];
        ASSERT_EQ(f.size(), 14 + 20 + 8 + r.payload);
        EXPECT_EQ(f[14 + 8], 9);           // TTL
        EXPECT_EQ(f[14 + 9], 1);           // ICMP
        const uint8_t* icmp = f.data() + 34;
        EXPECT_EQ(icmp[0], 8);
        EXPECT_EQ(icmp[4], 207);
        EXPECT_EQ(icmp[5], 5);
        EXPECT_EQ(le16(icmp + 6), r.sequence);
        EXPECT_EQ(c.port->built_marks[0], r.built_mark);
        if (r.payload == 3000) {
            const std::string pattern = "They made me do it\n";
            EXPECT_EQ(std::string(icmp + 8, icmp + 8 + pattern.size()), pattern);
            EXPECT_EQ(std::string(icmp + 8 + 1500, icmp + 8 + 1500 + pattern.size()), pattern);
        }
    }
    // Only a ping of the pinger's own TTL without payload counts a request.
    c.at(0, 4).ping_to(v4(1, 2, 3, 4), 4, 0);
    EXPECT_EQ(c.at(0, 4).counters[ev_requested], 1u);
    EXPECT_EQ(m.totals[ev_requested], 1u);
}

TEST(pinger_senders, kernel_udp_probes)
{
    pinger_chain c;
    c.at(2, 3).ping();
    c.at(2, 3).ping();
    ASSERT_EQ(c.port->sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const bytes& f = c.port->sent[i];
        ASSERT_EQ(f.size(), 14u + 20 + 8);
        EXPECT_EQ(f[14 + 8], 3);
        EXPECT_EQ(f[14 + 9], 17);
        EXPECT_EQ(cl::get_be16(f.data() + 14 + 4), i);   // identification counter
        // The header with its checksum sums to zero: routers take it.
        EXPECT_EQ(cl::inet_checksum(0, f.data() + 14, 20), 0) << i;
        EXPECT_EQ(cl::get_be16(f.data() + 34), 46327);
        EXPECT_EQ(cl::get_be16(f.data() + 36), 25903);
        EXPECT_EQ(cl::get_be16(f.data() + 38), 8);
        EXPECT_EQ(c.port->built_marks[i], 1);
    }
    EXPECT_EQ(c.at(2, 3).counters[ev_requested], 2u);
}

TEST(pinger_senders, the_queue_record_layout)
{
    uint8_t r[umode_request_size];
    umode_request_header(r, 48, v4(192, 168, 1, 10), v4(8, 8, 8, 8), 7, 1400, 5, 0);
    EXPECT_EQ(le32(r), 0xdbc66a63u);
    EXPECT_EQ(le32(r + 4), 48u);
    const uint8_t src[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 10};
    EXPECT_EQ(std::memcmp(r + 8, src, 16), 0);
    EXPECT_EQ(r[24 + 10], 0xff);
    EXPECT_EQ(r[24 + 12], 8);
    EXPECT_EQ(le32(r + 40), 7u);
    EXPECT_EQ(le16(r + 44), 1400);
    EXPECT_EQ(r[46], 5);
    EXPECT_EQ(r[47], 0);
}

TEST(pinger_senders, udp_probes_and_their_answers)
{
    pinger_chain c;
    meta_pinger& m = *c.pinger;
    m.switch_pinger(&c.at(2, 3), true);
    c.at(2, 3).ping();
    ASSERT_EQ(c.port->sent.size(), 1u);
    const bytes probe = c.port->sent[0];
    {
        parsed sent(probe, 1000);
        sent.block->pkt.ping_kind = 1;
        EXPECT_TRUE(m.note_udp_ping_sent(*sent.info));
        EXPECT_EQ(sent.info->ping_kind(), 2u);
    }
    ASSERT_EQ(m.udp_probes.size(), 1u);
    m.udp_probes[0].sent_us = 1000;
    EXPECT_EQ(c.at(2, 3).counters[ev_sent], 1u);
    EXPECT_EQ(c.at(2, 3).counters[ev_sent_used], 1u);
    // A time exceeded from the router at 10.0.0.1 quoting the probe.
    bytes answer(14 + 20 + 8 + 28, 0);
    answer[12] = 0x08;
    uint8_t* ip = answer.data() + 14;
    ip[0] = 0x45;
    ip[8] = 60;
    ip[9] = 1;
    ip[12] = 10, ip[15] = 1;
    ip[16] = 192, ip[17] = 168, ip[18] = 1, ip[19] = 10;
    std::memcpy(answer.data() + 42, probe.data() + 14, 28);
    parsed got(answer, 21000);
    const uint8_t quoted_dst[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8, 8};
    cl::dual_ip_adr dst;
    std::memcpy(dst.b.data(), quoted_dst, 16);
    // A quoted UDP length other than 8 is no probe of ours.
    bytes bad = answer;
    bad[42 + 20 + 5] = 12;
    EXPECT_TRUE(m.check_udp_ping_packet(*got.info, dst, 0, bad.data() + 42 + 20, 8, true));
    EXPECT_EQ(m.udp_probes.size(), 1u);
    // The kernel probe's answer is consumed.
    EXPECT_FALSE(m.check_udp_ping_packet(*got.info, dst, 0, answer.data() + 42 + 20, 8, true));
    EXPECT_TRUE(m.udp_probes.empty());
    EXPECT_EQ(c.at(2, 3).counters[ev_rcvd], 1u);
    EXPECT_EQ(m.hop_address(false, 3), v4(10, 0, 0, 1));
    EXPECT_EQ(got.info->ping_kind(), 2u);
}

TEST(pinger_senders, a_repeated_probe_makes_its_entry_ambiguous)
{
    pinger_chain c;
    meta_pinger& m = *c.pinger;
    c.at(2, 3).ping();
    bytes probe = c.port->sent[0];
    for (int i = 0; i < 2; ++i) {
        parsed sent(probe);
        sent.block->pkt.ping_kind = 1;
        m.note_udp_ping_sent(*sent.info);
    }
    ASSERT_EQ(m.udp_probes.size(), 1u);
    EXPECT_TRUE(m.udp_probes[0].ambiguous);
    // An 8-byte datagram of another program is recorded too, without kind.
    probe[34] = 0x12;
    parsed other(probe);
    EXPECT_TRUE(m.note_udp_ping_sent(*other.info));
    ASSERT_EQ(m.udp_probes.size(), 2u);
    EXPECT_EQ(m.udp_probes[1].kind, 15);
}

TEST(pinger_senders, user_mode_pingers_wait_for_their_registration)
{
    pinger_chain c;
    // Nothing registered: the user-mode ICMP pinger sends nothing.
    c.at(1, 3).ping();
    EXPECT_EQ(c.at(1, 3).counters[ev_requested], 0u);
    umode_icmp_id = 0x1234;
    c.at(1, 3).ping();   // the queue is not open: counted, not queued
    EXPECT_EQ(c.at(1, 3).counters[ev_requested], 1u);
    EXPECT_TRUE(c.port->sent.empty());
}

namespace {

// An 8-byte UDP datagram leaving over IPv6 with the flow label given,
// parsed as the analysis sees it leave.
bytes udp6_frame(const cl::dual_ip_adr& from, const cl::dual_ip_adr& to, uint16_t source_port,
                 uint16_t destination_port, uint32_t label, uint8_t hop_limit)
{
    bytes f(14 + 40 + 8, 0);
    f[12] = 0x86;
    f[13] = 0xDD;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x60;
    ip[1] = uint8_t(0x20 | label >> 16);   // traffic class 2
    ip[2] = uint8_t(label >> 8);
    ip[3] = uint8_t(label);
    ip[5] = 8;
    ip[6] = 17;
    ip[7] = hop_limit;
    std::memcpy(ip + 8, from.b.data(), 16);
    std::memcpy(ip + 24, to.b.data(), 16);
    cl::put_be16(ip + 40, source_port);
    cl::put_be16(ip + 42, destination_port);
    cl::put_be16(ip + 44, 8);
    return f;
}

struct parsed6 {
    cl::transfer_block* block = nullptr;
    ts_info* info = nullptr;
    explicit parsed6(const bytes& frame)
    {
        block = frame_block(frame);
        info = ts_info_of(block);
        info->hdr = block->own_data() + 14;
        std::memcpy(info->src, info->hdr + 8, 16);
        std::memcpy(info->dst, info->hdr + 24, 16);
        info->ttl = info->hdr[7];
        info->ip_len = uint16_t(frame.size() - 14);
        info->flags = tsf_ordinary;   // as the analysis stamps every packet
        info->set_ping_kind(ping_kind_none);
    }
    ~parsed6() { block->release(); }
    uint32_t label() const { return uint32_t(info->hdr[1] & 0x0F) << 16 | uint32_t(info->hdr[2]) << 8 | info->hdr[3]; }
};

}  // namespace

TEST(pinger_senders, the_services_ipv6_probes_take_the_ports_flow_labels)
{
    pinger_chain c;
    meta_pinger& m = *c.pinger;
    cl::dual_ip_adr own, far;
    own.b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    far.b = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};
    std::memcpy(c.block.ip_addr_v6.b.data(), own.b.data(), 16);
    std::memcpy(c.block.ping_dest_v6.b.data(), far.b.data(), 16);
    umode_udp6_port = uint16_t(40001 >> 8 | (40001 & 0xFF) << 8);   // network order
    m.flow_label = 0x12345;

    struct row {
        const char* what;
        cl::dual_ip_adr to;
        uint16_t source_port, destination_port;
        uint32_t kind;        // 15: no test ping
        uint32_t label;       // as it leaves
        bool ordinary;        // flags bit 2 kept
    };
    const row rows[] = {
        {"the service's probe", far, 40001, 36653, 7, 0x12345, false},
        {"the next one", far, 40001, 36653, 7, 0x12346, false},
        {"to another address", own, 40001, 36653, 15, 0xABCDE, true},
        {"from another port", far, 40002, 36653, 15, 0xABCDE, true},
    };
    for (const row& r : rows) {
        parsed6 p(udp6_frame(own, r.to, r.source_port, r.destination_port, 0xABCDE, 4));
        EXPECT_TRUE(m.note_udp_ping_sent(*p.info)) << r.what;
        EXPECT_EQ(p.info->ping_kind(), r.kind) << r.what;
        EXPECT_EQ(p.label(), r.label) << r.what;
        EXPECT_EQ(p.info->hdr[0] >> 4, 6) << r.what;                                  // version kept
        EXPECT_EQ((p.info->hdr[0] & 0x0F) << 4 | p.info->hdr[1] >> 4, 0x02) << r.what;   // traffic class kept
        EXPECT_EQ((p.info->flags & tsf_ordinary) != 0, r.ordinary) << r.what;
        ASSERT_FALSE(m.udp_probes.empty());
        EXPECT_EQ(m.udp_probes.back().key, r.label) << r.what;   // matched by the label sent
    }
    // Each probe has an entry of its own: the service's two differ in label.
    EXPECT_EQ(m.udp_probes.size(), 4u);
    // A kernel probe takes the label after the service's.
    c.at(6, 4).ping();
    ASSERT_EQ(c.port->sent.size(), 1u);
    const bytes& kernel = c.port->sent[0];
    EXPECT_EQ(uint32_t(kernel[15] & 0x0F) << 16 | uint32_t(kernel[16]) << 8 | kernel[17], 0x12347u);
}

TEST(pinger_senders, a_kernel_probe_leaves_as_a_test_ping)
{
    pinger_chain c;
    c.at(2, 3).ping();
    ASSERT_EQ(c.port->sent.size(), 1u);
    parsed sent(c.port->sent[0]);
    sent.block->pkt.ping_kind = 1;
    sent.info->flags = tsf_ordinary;
    EXPECT_TRUE(c.pinger->note_udp_ping_sent(*sent.info));
    EXPECT_EQ(sent.info->ping_kind(), 2u);
    EXPECT_EQ(sent.info->flags & tsf_ordinary, 0);
}
