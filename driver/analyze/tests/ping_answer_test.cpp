// ping_answer_test.cpp: test-ping signatures and their answers: echo
// replies, ICMP errors quoting a request, answers to the driver's own pings
// taken out of the traffic, and bad ICMP messages.
#include "driver/analyze/tests/analyze_fixture.h"

#include <mutex>

#include "common/ini/cached_ini.h"
#include "common/timer/passive_timer.h"
#include "driver/analyze/measure_calls.h"
#include "driver/common/packet_entry_info.h"
#include "driver/control/global_settings.h"
#include "platform/machine/test_root.h"

namespace analyze_test {
namespace {

using namespace packet_test;

class recorder final : public analysis_observer {
public:
    void called(std::string_view what) override
    {
        std::lock_guard<std::mutex> hold(lock);
        calls.emplace_back(what);
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

class ping_answer : public analyze_fixture {
protected:
    ping_answer() { set_analysis_observer(&seen); }
    ~ping_answer() override { set_analysis_observer(nullptr); }

    static bytes icmp_frame(std::initializer_list<uint8_t> src, std::initializer_list<uint8_t> dst, uint8_t type,
                            uint32_t word, const bytes& payload = {}, uint8_t ttl = 64)
    {
        bytes t = icmp_header(type, 0, word);
        append(t, payload);
        bytes f = ethernet(0x0800, ipv4(1, t, src, dst, ttl));
        fix_ipv4_checksum(f);
        fix_transport_checksum(f);
        return f;
    }
    recorder seen;
};

TEST_F(ping_answer, an_echo_reply_without_signature_passes_and_counts_as_good)
{
    connect();
    receive(icmp_frame({8, 8, 8, 8}, {192, 168, 1, 10}, 0, 0x00010001));
    EXPECT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(layer.stats.icmp_good.packets[1], 1u);
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(ping_answer, the_answer_to_the_drivers_own_ping_is_taken_out_of_the_traffic)
{
    connect();
    cl::transfer_block* request = make_block(icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00070001));
    request->pkt.ping_kind = 1;
    layer.send(request);
    ASSERT_EQ(layer.pings.size(), 1u);
    EXPECT_EQ(layer.pings.begin()->second.signatures.size(), 1u);
    receive(icmp_frame({8, 8, 8, 8}, {192, 168, 1, 10}, 0, 0x00070001));
    EXPECT_TRUE(sink.received.empty());
    EXPECT_TRUE(layer.pings.begin()->second.signatures.empty());
    ASSERT_EQ(seen.calls.size(), 2u);
    EXPECT_EQ(seen.calls[1].rfind("on_ping_answer", 0), 0u);
    EXPECT_NE(seen.calls[1].find("hop=0"), std::string::npos);
}

// The answer that goes no further is counted where pcnt's receive balance
// looks for it; an answer that passes up is not.
TEST_F(ping_answer, the_answer_taken_out_of_the_traffic_counts_as_a_ping_reply)
{
    machine::test_root root;
    cl::passive_timer flush_timer{"flush"}, slow_timer{"slow"};
    cl::cached_ini global;
    global_settings* gs = global_settings_object.construct(&global, global_settings_section,
                                                           global_settings_reg_path, &flush_timer, &slow_timer);
    ASSERT_TRUE(gs);
    gs->global_counters = true;
    const uint64_t before = global_packet_counters.rx_ping_reply.load();
    connect();
    cl::transfer_block* request = make_block(icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00070001));
    request->pkt.ping_kind = 1;
    layer.send(request);
    send(icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00090001, bytes(32, 'p')));
    receive(icmp_frame({8, 8, 8, 8}, {192, 168, 1, 10}, 0, 0x00070001));
    receive(icmp_frame({8, 8, 8, 8}, {192, 168, 1, 10}, 0, 0x00090001, bytes(32, 'p')));
    EXPECT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(global_packet_counters.rx_ping_reply.load() - before, 1u);
    global_settings_object.destroy();
}

TEST_F(ping_answer, the_answer_to_another_ping_passes_up)
{
    connect();
    send(icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00090001, bytes(32, 'p')));
    receive(icmp_frame({8, 8, 8, 8}, {192, 168, 1, 10}, 0, 0x00090001, bytes(32, 'p')));
    EXPECT_EQ(sink.received.size(), 1u);
    EXPECT_TRUE(layer.pings.begin()->second.signatures.empty());
}

TEST_F(ping_answer, a_time_exceeded_quoting_the_request_is_an_answer_from_a_hop)
{
    connect();
    const bytes request = icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00050002, {}, 3);
    send(request);
    bytes quoted(request.begin() + 14, request.end());   // IP header and the echo request
    bytes t = icmp_header(11, 0, 0);
    append(t, quoted);
    bytes f = ethernet(0x0800, ipv4(1, t, {10, 0, 0, 1}, {192, 168, 1, 10}));
    fix_ipv4_checksum(f);
    fix_transport_checksum(f);
    receive(f);
    EXPECT_TRUE(layer.pings.begin()->second.signatures.empty());
    ASSERT_EQ(seen.calls.size(), 2u);
    EXPECT_NE(seen.calls[1].find("hop=1"), std::string::npos) << seen.calls[1];
}

TEST_F(ping_answer, a_bad_icmp_checksum_is_a_bad_packet)
{
    connect();
    bytes f = icmp_frame({8, 8, 8, 8}, {192, 168, 1, 10}, 0, 1);
    f[14 + 20 + 2] ^= 0x5A;
    receive(f);
    EXPECT_EQ(layer.stats.icmp_bad.packets[1], 1u);
    EXPECT_EQ(layer.stats.icmp_good.packets[1], 0u);
    EXPECT_EQ(sink.received.size(), 1u);
}

TEST_F(ping_answer, signatures_age_out_and_idle_tables_go)
{
    connect();
    send(icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00010001));
    advance_ms(34000);
    layer.analysis_tick();
    ASSERT_EQ(layer.pings.size(), 1u);
    EXPECT_TRUE(layer.pings.begin()->second.signatures.empty());
    advance_ms(600000);
    layer.analysis_tick();
    EXPECT_TRUE(layer.pings.empty());
}

}  // namespace
}  // namespace analyze_test
