// analyze_fixture.h: an analysis layer over a recording bottom layer, with
// frames turned into packet blocks as the packet entry makes them, and
// the analysis variables, the DNS name cache and the clock reset for each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/packet/checksum.h"
#include "common/packet/tests/packet_builder.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/classify/l7/rdns_cache.h"
#include "driver/control/driver_clock.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/tests/clock_follow.h"
#include "platform/nt/clock.h"
#include <optional>

namespace analyze_test {

using packet_test::bytes;

// Counts and releases what reaches it.
class sink_layer final : public cl::old_connection {
public:
    void send(cl::transfer_block* pkt) override { take(pkt, sent); }
    void receive(cl::transfer_block* pkt) override { take(pkt, received); }
    void connect(cl::message*) override { ++connects; }
    void disconnect(cl::message*) override { ++disconnects; }
    void notify(uint64_t, uint64_t) override {}

    std::vector<bytes> sent, received;
    int connects = 0, disconnects = 0;
    bool keep = true;   // false: what reaches it is released unrecorded

private:
    void take(cl::transfer_block* pkt, std::vector<bytes>& into)
    {
        const cl::tb_span& s = pkt->spans()[0];
        if (keep)
            into.emplace_back(s.data, s.data + s.length);
        pkt->release();
    }
};

// IPv4 header checksum over the header the builder made.
inline void fix_ipv4_checksum(bytes& frame)
{
    frame[24] = frame[25] = 0;
    const uint32_t ihl = (frame[14] & 0x0F) * 4u;
    const uint16_t c = cl::inet_checksum(0, frame.data() + 14, ihl);
    std::memcpy(frame.data() + 24, &c, 2);
}

// Transport checksum of a whole frame (IPv4 or IPv6).
inline void fix_transport_checksum(bytes& frame)
{
    cl::mem_block_rd rd(frame.data() + 14, uint32_t(frame.size() - 14));
    cl::set_transport_checksum(rd, frame[12] == 0x86);
}

inline bytes udp_frame(std::initializer_list<uint8_t> src, uint16_t sport, std::initializer_list<uint8_t> dst,
                       uint16_t dport, const bytes& payload = {})
{
    bytes t = packet_test::udp_header(sport, dport, uint16_t(8 + payload.size()));
    packet_test::append(t, payload);
    bytes f = packet_test::ethernet(0x0800, packet_test::ipv4(17, t, src, dst));
    fix_ipv4_checksum(f);
    fix_transport_checksum(f);
    return f;
}

inline bytes tcp_frame(std::initializer_list<uint8_t> src, uint16_t sport, std::initializer_list<uint8_t> dst,
                       uint16_t dport, uint8_t flags, size_t payload = 0)
{
    bytes t = packet_test::tcp_header(sport, dport, 1000, 0, flags, 65535);
    t.resize(t.size() + payload, 'x');
    bytes f = packet_test::ethernet(0x0800, packet_test::ipv4(6, t, src, dst));
    fix_ipv4_checksum(f);
    fix_transport_checksum(f);
    return f;
}

// A packet block holding the frame in its own data, parsed.
inline cl::transfer_block* make_block(const bytes& frame)
{
    cl::transfer_block* b = cl::transfer_block_new(uint32_t(frame.size()), 1, ts_info_area_size, 0);
    std::memcpy(b->own_data(), frame.data(), frame.size());
    b->spans()[0] = cl::tb_span{b->own_data(), frame.size()};
    b->set_span_count(1);
    b->set_length(frame.size());
    b->set_fill_length(uint32_t(frame.size()));
    ts_info_parse_frame(b);
    return b;
}

// The same with the frame in two spans, split at the byte offset given.
inline cl::transfer_block* make_split_block(const bytes& frame, size_t split)
{
    cl::transfer_block* b = cl::transfer_block_new(uint32_t(frame.size()), 2, ts_info_area_size, 0);
    std::memcpy(b->own_data(), frame.data(), frame.size());
    b->spans()[0] = cl::tb_span{b->own_data(), split};
    b->spans()[1] = cl::tb_span{b->own_data() + split, frame.size() - split};
    b->set_span_count(2);
    b->set_length(frame.size());
    b->set_fill_length(uint32_t(frame.size()));
    ts_info_parse_frame(b);
    return b;
}

// Empties the driver's DNS name cache: the names an earlier test's answers
// left there would name this test's connections.
inline void forget_dns_names()
{
    rdns_cache_expire(the_rdns_cache(), UINT64_MAX);
}

inline ip16 v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return ip16{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

class analyze_fixture : public ::testing::Test {
protected:
    analyze_fixture()
    {
        the_analysis_vars() = analysis_vars{};
        forget_dns_names();
        status = stat_info{};
        status.is_port_open = 1;
        status.is_routed = 1;
        status.secondary_ip[0] = cl::ip_adr{{192, 168, 1, 10}};
        status.ip_addr = cl::ip_adr{{192, 168, 1, 10}};
        layer.link_to(&sink);
        trace_sink.emplace(&trace_text);
        cl::tracer_add(&trace_list, &*trace_sink);
        set_analysis_trace(&trace_list);
        clock_test::follow_the_fake_clock(clock);
    }
    ~analyze_fixture() override
    {
        set_analysis_trace(nullptr);
        cl::tracer_remove(&trace_list, &*trace_sink);
    }

    void connect() { layer.connect(nullptr); }
    void send(const bytes& frame) { layer.send(make_block(frame)); }
    void receive(const bytes& frame) { layer.receive(make_block(frame)); }
    // Moves the driver clock forward.
    void advance_ms(int64_t ms)
    {
        clock.advance_ms(ms);
        clock_update(global_driver_clock);
    }
    std::string command(const std::u16string& text, bool* passed = nullptr)
    {
        std::string out;
        cl::string_trace t(&out);
        cl::tracer list;
        cl::tracer_add(&list, &t);
        const bool r = layer.command(text.c_str(), &list);
        if (passed)
            *passed = r;
        cl::tracer_remove(&list, &t);
        return out;
    }

    nt::fake_clock clock;
    stat_info status;
    sink_layer sink;
    ts_analyze layer{&status};
    std::string trace_text;
    std::optional<cl::string_trace> trace_sink;
    cl::tracer trace_list;
};

}  // namespace analyze_test
