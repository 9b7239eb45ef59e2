// flow_memory_test.cpp: what a flow costs the driver through a LAN port of
// the started driver on the simulated adapter, layer-7 detection on as the
// driver runs by default: the bytes that many UDP flows and TCP connections
// with payload each way take (the heap's bytes in use and the bytes of the
// records' arenas), and that those bytes go back once the flows expired.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "driver/analyze/ts_analyze.h"
#include "driver/common/tests/heap_bytes.h"
#include "driver/port/port_chain.h"
#include "driver/port/tests/ports_fixture.h"

using namespace ndis_test;
using namespace ports_test;

namespace {

// The remote host and ports of flow i: 203.0.113.1 to .250, a local port
// of its own.
ip4 remote_of(uint32_t i) { return {203, 0, 113, uint8_t(1 + i % 250)}; }
uint16_t local_port_of(uint32_t i) { return uint16_t(10000 + i); }

ndis::frame udp_out(uint32_t i) { return ipv4_frame(router_mac, own_mac, own_ip, remote_of(i), local_port_of(i), 4000, 64, 100); }
ndis::frame udp_in(uint32_t i) { return ipv4_frame(own_mac, router_mac, remote_of(i), own_ip, 4000, local_port_of(i), 64, 200); }

// A TCP segment of connection i between local_port_of(i) and port 443 of
// remote_of(i).
ndis::frame tcp_segment(uint32_t i, bool inbound_frame, uint32_t seq, uint32_t ack, uint8_t flags, uint32_t payload)
{
    packet_test::bytes t = packet_test::tcp_header(inbound_frame ? 443 : local_port_of(i),
                                                   inbound_frame ? local_port_of(i) : 443, seq, ack, flags, 65535,
                                                   flags & tcp_syn ? packet_test::bytes{2, 4, 5, 0xB4}
                                                                   : packet_test::bytes{});
    // Bytes of no protocol the detection knows, as an encrypted stream
    // carries them.
    for (uint32_t k = 0; k < payload; ++k)
        t.push_back(uint8_t(k * 37 + 11));
    const ip4 r = remote_of(i);
    const std::initializer_list<uint8_t> own{own_ip[0], own_ip[1], own_ip[2], own_ip[3]};
    const std::initializer_list<uint8_t> far{r[0], r[1], r[2], r[3]};
    packet_test::bytes ip = inbound_frame ? packet_test::ipv4(6, t, far, own) : packet_test::ipv4(6, t, own, far);
    const packet_test::bytes to(inbound_frame ? own_mac.begin() : router_mac.begin(),
                                inbound_frame ? own_mac.end() : router_mac.end());
    const packet_test::bytes from(inbound_frame ? router_mac.begin() : own_mac.begin(),
                                  inbound_frame ? router_mac.end() : own_mac.end());
    ndis::frame f = packet_test::ethernet(0x0800, ip, to, from);
    f[24] = f[25] = 0;
    const uint16_t c = cl::inet_checksum(0, f.data() + 14, 20);
    std::memcpy(f.data() + 24, &c, 2);
    cl::mem_block_rd rd(f.data() + 14, uint32_t(f.size() - 14));
    cl::set_transport_checksum(rd, false);
    return f;
}

class flow_memory : public ::testing::Test {
protected:
    flow_memory()
    {
        a = &d.add(ethernet());
        a->record(false);   // the recorder would keep every frame
        p = lan_port();
        EXPECT_TRUE(a->protocol_send({{outbound({8, 8, 8, 8})}}));   // builds the chain
        c = p->chain;
        // Room for every flow of the test; flows live until the test lets
        // the clock run past their time-out.
        for (const char* line : {"gset max_udp_cons 200000", "gset max_cons 200000", "gset max_halfopen_cons 200000",
                                 "gset udp_timeout 600000", "gset l7_detect 1"})
            run(*c, line);
        drain(c);
    }

    // Sends the frames, each list of its own as the stack sends them, and
    // waits until the port has run them.
    void send(const std::vector<ndis::frame>& frames, bool inbound_frames)
    {
        for (size_t i = 0; i < frames.size(); ++i) {
            if (inbound_frames)
                EXPECT_TRUE(a->wire_receive({{frames[i]}}));
            else
                EXPECT_TRUE(a->protocol_send({{frames[i]}}));
            if (i % 1000 == 999)
                drain(c);
        }
        drain(c);
    }

    size_t records_bytes() const
    {
        return c->analyze->udp.arena().bytes_taken() + c->analyze->tcp.arena().bytes_taken();
    }
    // The driver's bytes: the text that the test's trace collectors took
    // from the driver's trace lists is the test's, and goes first.
    size_t bytes_now()
    {
        d.trace.take();
        d.errors.take();
        return heap_bytes_in_use() + records_bytes();
    }
    size_t flows() const { return c->analyze->udp.size() + c->analyze->tcp.size(); }

    // Lets the clock run past the flows' time-out and the ten seconds an
    // ended flow stays, the analysis tick running every 5 s as it does.
    void expire_all()
    {
        for (int i = 0; i < 20 * 60 + 60 && flows() > 0; ++i) {
            d.drv.clock.advance_ms(5000);
            drain(c);
        }
        // One more tick: the tables shrink and the arenas give back their
        // chunks at the tick after the flows left.
        d.drv.clock.advance_ms(5000);
        drain(c);
    }

    ports_driver d;
    ndis::sim_adapter* a = nullptr;
    ndis_client* p = nullptr;
    port_chain* c = nullptr;
};

constexpr uint32_t flow_count = 20000;
constexpr double bytes_per_flow_bound = 512;
// A connection whose detection still runs keeps the detector's state beside
// its record (about 1.3 KB of it); the record alone is 1280 bytes.
constexpr double tcp_bytes_per_connection_bound = 3000;

// Every flow sends a datagram and gets one back; detection runs on both
// and recognises nothing.
TEST_F(flow_memory, a_udp_flow_takes_at_most_512_bytes_and_gives_them_back_when_it_expires)
{
    std::vector<ndis::frame> out, in;
    for (uint32_t i = 0; i < flow_count; ++i) {
        out.push_back(udp_out(i));
        in.push_back(udp_in(i));
    }
    const size_t before = bytes_now(), flows_before = flows();
    send(out, false);
    send(in, true);
    ASSERT_EQ(flows() - flows_before, flow_count);
    const size_t with = bytes_now();
    const double per_flow = double(int64_t(with - before)) / flow_count;
    EXPECT_LE(per_flow, bytes_per_flow_bound) << "heap and record bytes of " << flow_count << " UDP flows";
    RecordProperty("udp_bytes_per_flow", std::to_string(per_flow));

    expire_all();
    EXPECT_EQ(flows(), 0u);
    const size_t after = bytes_now();
    // What stays is what the port keeps whatever its flows: at most a
    // twentieth of what the flows took.
    EXPECT_LE(double(int64_t(after - before)), 0.05 * double(with - before)) << "bytes left after the flows expired";
}

// Every connection opens with a handshake, sends 100 bytes and receives
// 1000 of a stream no step knows (so detection still runs), then both
// sides close. Once they ended, their records' chunks go back whole and
// the heap keeps at most a tenth of what they took.
TEST_F(flow_memory, a_tcp_connection_with_data_each_way_takes_a_bounded_size_and_gives_it_back_when_it_ends)
{
    const struct {
        bool inbound;
        uint32_t seq, ack;
        uint8_t flags;
        uint32_t payload;
    } steps[] = {{false, 1000, 0, tcp_syn, 0},          {true, 5000, 1001, tcp_syn | tcp_ack, 0},
                 {false, 1001, 5001, tcp_ack | tcp_psh, 100}, {true, 5001, 1101, tcp_ack | tcp_psh, 1000},
                 {false, 1101, 6001, tcp_fin | tcp_ack, 0},   {true, 6001, 1102, tcp_fin | tcp_ack, 0}};
    std::vector<ndis::frame> frames[std::size(steps)];
    for (size_t k = 0; k < std::size(steps); ++k)
        for (uint32_t i = 0; i < flow_count; ++i)
            frames[k].push_back(tcp_segment(i, steps[k].inbound, steps[k].seq, steps[k].ack, steps[k].flags,
                                            steps[k].payload));
    const size_t before = bytes_now(), flows_before = flows();
    for (size_t k = 0; k < 4; ++k)
        send(frames[k], steps[k].inbound);
    ASSERT_EQ(flows() - flows_before, flow_count);
    const size_t with = bytes_now();
    const double per_connection = double(int64_t(with - before)) / flow_count;
    EXPECT_LE(per_connection, tcp_bytes_per_connection_bound) << "heap and record bytes of " << flow_count
                                                              << " TCP connections";
    RecordProperty("tcp_bytes_per_connection", std::to_string(per_connection));

    for (size_t k = 4; k < std::size(steps); ++k)
        send(frames[k], steps[k].inbound);
    expire_all();
    EXPECT_EQ(flows(), 0u);
    EXPECT_EQ(records_bytes(), 0u) << "the records' chunks went back";
    const size_t after = bytes_now();
    EXPECT_LE(double(int64_t(after - before)), 0.1 * double(with - before)) << "bytes left after the connections ended";
}

}  // namespace
