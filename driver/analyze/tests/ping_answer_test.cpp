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

// Keeps the text of each analysis call in order. The tests look at how many calls came, which name
// a call begins with, and fields such as "hop=" inside it.
class recorder final : public analysis_observer {
public:
    void called(std::string_view what) override
    {
        std::lock_guard<std::mutex> hold(lock);
        // The view is copied into a string of its own, because the text behind it need not outlive
        // the call.
        calls.emplace_back(what);
    }
    std::mutex lock;
    std::vector<std::string> calls;
};

class ping_answer : public analyze_fixture {
protected:
    ping_answer() { set_analysis_observer(&seen); }
    // The observer is cleared here because seen is destroyed before the base class and its layer.
    // Without this, a call made while the layer goes would reach a dead recorder.
    ~ping_answer() override { set_analysis_observer(nullptr); }

    // Builds a complete IPv4 ICMP frame with code 0. The word fills the last four header bytes,
    // where an echo carries its identifier and sequence number, so a reply belongs to a request
    // with the same word.
    static bytes icmp_frame(std::initializer_list<uint8_t> src, std::initializer_list<uint8_t> dst, uint8_t type,
                            uint32_t word, const bytes& payload = {}, uint8_t ttl = 64)
    {
        bytes t = icmp_header(type, 0, word);
        append(t, payload);
        bytes f = ethernet(0x0800, ipv4(1, t, src, dst, ttl));
        fix_ipv4_checksum(f);
        // Checksums come last, when the payload is in place, since the ICMP checksum covers it.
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
    // No request went out, so there was no signature to match and no call to report.
    EXPECT_TRUE(seen.calls.empty());
}

TEST_F(ping_answer, the_answer_to_the_drivers_own_ping_is_taken_out_of_the_traffic)
{
    connect();
    // The block is built by hand because ping_kind, which marks the ping as the driver's own, must
    // be set before the layer sees the packet.
    cl::transfer_block* request = make_block(icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00070001));
    request->pkt.ping_kind = 1;
    layer.send(request);
    ASSERT_EQ(layer.pings.size(), 1u);
    EXPECT_EQ(layer.pings.begin()->second.signatures.size(), 1u);
    receive(icmp_frame({8, 8, 8, 8}, {192, 168, 1, 10}, 0, 0x00070001));
    EXPECT_TRUE(sink.received.empty());
    // The match uses up the signature but leaves the table for this address in place.
    EXPECT_TRUE(layer.pings.begin()->second.signatures.empty());
    // The first call belongs to the request and the second to the answer. An echo reply reports
    // hop 0.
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
    // The settings object is given pointers to the ini and both timers, so these are declared
    // before it and it is destroyed at the end of the test, while they still exist.
    global_settings* gs = global_settings_object.construct(&global, global_settings_section,
                                                           global_settings_reg_path, &flush_timer, &slow_timer);
    ASSERT_TRUE(gs);
    gs->global_counters = true;
    // The counter is global and may already hold counts, so the test compares the difference.
    const uint64_t before = global_packet_counters.rx_ping_reply.load();
    connect();
    cl::transfer_block* request = make_block(icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00070001));
    request->pkt.ping_kind = 1;
    layer.send(request);
    // This ping has no ping_kind. Its reply is the one packet that reaches the sink, and it must
    // not add to the counter.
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
    // The reply was matched all the same, as its signature is gone. What lets it pass up is that
    // the request was not the driver's own.
    EXPECT_TRUE(layer.pings.begin()->second.signatures.empty());
}

TEST_F(ping_answer, a_time_exceeded_quoting_the_request_is_an_answer_from_a_hop)
{
    connect();
    const bytes request = icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00050002, {}, 3);
    send(request);
    // An ICMP error quotes the packet from its IP header on, so the 14 Ethernet bytes are dropped.
    bytes quoted(request.begin() + 14, request.end());   // IP header and the echo request
    bytes t = icmp_header(11, 0, 0);
    append(t, quoted);
    bytes f = ethernet(0x0800, ipv4(1, t, {10, 0, 0, 1}, {192, 168, 1, 10}));
    fix_ipv4_checksum(f);
    fix_transport_checksum(f);
    receive(f);
    EXPECT_TRUE(layer.pings.begin()->second.signatures.empty());
    ASSERT_EQ(seen.calls.size(), 2u);
    // Unlike the echo reply above with hop=0, this answer reports hop=1.
    EXPECT_NE(seen.calls[1].find("hop=1"), std::string::npos) << seen.calls[1];
}

// An IPv6 frame of ICMPv6 from the address ending in from to the one
// ending in to (2001:db8::N).
bytes icmpv6_frame(uint8_t from, uint8_t to, const bytes& icmp)
{
    bytes f = ethernet(0x86DD, ipv6(58, icmp));
    // The last byte of the source address is at 14 + 8 + 15 = 37 and that of the destination at 14
    // + 24 + 15 = 53. Both are set before the checksum is filled, because the ICMPv6 checksum
    // covers the addresses.
    f[14 + 8 + 15] = from;
    f[14 + 24 + 15] = to;
    fix_transport_checksum(f);
    return f;
}

// Answers that name another address than the request's are someone
// else's: an echo reply from another source, an error quoting a request to
// another destination or from another source. Only the true answer is
// matched, for either family.
TEST_F(ping_answer, only_answers_naming_the_requests_addresses_match)
{
    struct row {
        const char* what;
        bool v6;
        bool error;           // an ICMP error quoting the request, else an echo reply
        uint8_t from;         // last byte of the answer's source (v4: 8.8.8.N; v6: 2001:db8::N)
        size_t quoted_at;     // offset in the quoted IP header changed (0: none)
        bool matches;
    };
    const row rows[] = {
        {"v4 reply from the destination", false, false, 8, 0, true},
        {"v4 reply from another address", false, false, 9, 0, false},
        {"v4 error quoting the request", false, true, 1, 0, true},
        {"v4 error quoting another destination", false, true, 1, 19, false},
        {"v4 error quoting another source", false, true, 1, 15, false},
        {"v6 reply from the destination", true, false, 2, 0, true},
        {"v6 reply from another address", true, false, 3, 0, false},
        {"v6 error quoting the request", true, true, 9, 0, true},
        {"v6 error quoting another destination", true, true, 9, 39, false},
        {"v6 error quoting another source", true, true, 9, 23, false},
    };
    connect();
    uint32_t word = 0x00110001;
    for (const row& r : rows) {
        seen.calls.clear();
        // A row without a match leaves its signature behind. A new word for each row, starting at
        // 0x00110002, keeps a later answer from matching it.
        ++word;
        bytes request, answer;
        if (r.v6) {
            request = icmpv6_frame(1, 2, icmp_header(128, 0, word));
            bytes quoted(request.begin() + 14, request.end());
            if (r.quoted_at)
                quoted[r.quoted_at] ^= 0x40;
            // In ICMPv6 type 3 is time exceeded and 129 the echo reply. The reply repeats the
            // request's word, so in the reply rows only the source address can prevent a match.
            bytes icmp = r.error ? icmp_header(3, 0, 0) : icmp_header(129, 0, word);
            if (r.error)
                append(icmp, quoted);
            answer = icmpv6_frame(r.from, 1, icmp);
        } else {
            request = icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, word, {}, 3);
            bytes quoted(request.begin() + 14, request.end());
            // Flipping one bit is enough to name another host: the last byte 8 becomes 72, so the
            // quote speaks of 8.8.8.72.
            if (r.quoted_at)
                quoted[r.quoted_at] ^= 0x40;
            if (r.error) {
                bytes t = icmp_header(11, 0, 0);
                append(t, quoted);
                answer = ethernet(0x0800, ipv4(1, t, {8, 8, 8, r.from}, {192, 168, 1, 10}));
                fix_ipv4_checksum(answer);
                fix_transport_checksum(answer);
            } else {
                answer = icmp_frame({8, 8, 8, r.from}, {192, 168, 1, 10}, 0, word);
            }
        }
        send(request);
        receive(answer);
        // The request makes a call of its own, so only calls that begin with the answer's name are
        // counted.
        size_t answered = 0;
        for (const std::string& c : seen.calls)
            answered += c.rfind("on_ping_answer", 0) == 0;
        EXPECT_EQ(answered, r.matches ? 1u : 0u) << r.what;
    }
}

TEST_F(ping_answer, a_bad_icmp_checksum_is_a_bad_packet)
{
    connect();
    bytes f = icmp_frame({8, 8, 8, 8}, {192, 168, 1, 10}, 0, 1);
    // Byte 36 is the first byte of the ICMP checksum, after 14 bytes of Ethernet and 20 of IP
    // header. XOR with a non-zero value is sure to change it.
    f[14 + 20 + 2] ^= 0x5A;
    receive(f);
    EXPECT_EQ(layer.stats.icmp_bad.packets[1], 1u);
    EXPECT_EQ(layer.stats.icmp_good.packets[1], 0u);
    // A bad message is counted but not dropped: it still reaches the sink.
    EXPECT_EQ(sink.received.size(), 1u);
}

TEST_F(ping_answer, signatures_age_out_and_idle_tables_go)
{
    connect();
    send(icmp_frame({192, 168, 1, 10}, {8, 8, 8, 8}, 8, 0x00010001));
    // After 34 seconds the tick removes the signature but keeps the table. It takes another 600
    // seconds without traffic until the next tick removes the table as well.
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
