// egress_test.cpp: what the egress layer counts of the packets that leave a
// port's chain, what it leaves uncounted, and which adapter connection a
// packet of a WAN port goes to.
#include "driver/shaping/tests/schedule_fixture.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ini/cached_ini.h"
#include "common/timer/passive_timer.h"
#include "driver/common/packet_entry_info.h"
#include "driver/common/serializer.h"
#include "driver/control/global_settings.h"
#include "platform/machine/test_root.h"

using namespace schedule_test;

namespace {

bytes arp_reply()
{
    bytes f = packet_test::ethernet(0x0806, bytes(28, 0));
    const uint8_t head[] = {0, 1, 8, 0, 6, 4, 0, 2};
    std::memcpy(f.data() + 14, head, sizeof head);
    return f;
}

// A packet stamped by the analysis, handed to the egress layer alone.
cl::transfer_block* stamped_block(ts_analyze& analysis, const bytes& frame, bool received)
{
    cl::transfer_block* b = analyze_test::make_block(frame);
    analysis.analyze_packet(b, received ? 1 : 0);
    return b;
}

// The WAN link table of the tests: one link, whose MAC is 02:00:00:00:00:07.
analyze_test::sink_layer* wan_sink = nullptr;
cl::old_connection* wan_link(const uint8_t* mac)
{
    static const uint8_t known[6] = {2, 0, 0, 0, 0, 7};
    return std::memcmp(mac, known, 6) == 0 ? wan_sink : nullptr;
}
std::string traced;
void trace_to_text(cl::transfer_block*, bool, const char* prefix, bool to_main)
{
    traced += std::string(to_main ? "main " : "dump ") + prefix;
}

// An echo request from this PC to 8.8.8.8 with its echo word and payload.
bytes echo_request(uint32_t word, uint32_t payload)
{
    bytes t = packet_test::icmp_header(8, 0, word);
    packet_test::append(t, bytes(payload, 'p'));
    bytes f = packet_test::ethernet(0x0800, packet_test::ipv4(1, t, {192, 168, 1, 10}, {8, 8, 8, 8}));
    analyze_test::fix_ipv4_checksum(f);
    analyze_test::fix_transport_checksum(f);
    return f;
}

}  // namespace

TEST_F(schedule_fixture, a_test_ping_starts_its_round_trip_with_its_line_size_as_it_leaves)
{
    // Remembered by the analysis, stamped again when it really leaves: the
    // answer's sample then carries the bytes the line carried.
    cl::transfer_block* b = stamped_block(analysis, echo_request(0x00070001, 1400), false);
    ASSERT_EQ(analysis.pings.size(), 1u);
    const ping_sig& sig = analysis.pings.begin()->second.signatures.begin()->second;
    EXPECT_EQ(sig.line_size, 0u);
    const uint64_t seen = sig.sent;
    // Long enough that the next test's fresh clock counts as a jump back,
    // which the driver clock takes in its stride.
    advance_ms(1500);
    egress.send(b);
    EXPECT_EQ(sink.sent.size(), 1u);
    EXPECT_GE(sig.line_size, 1428u);
    EXPECT_EQ(sig.sent, seen + 1'500'000);
    // A request whose signature went meanwhile (answered or aged out) and
    // the second copy of a remembered request leave without touching it.
    cl::transfer_block* gone = stamped_block(analysis, echo_request(0x00080001, 0), false);
    cl::transfer_block* twice = stamped_block(analysis, echo_request(0x00070001, 1400), false);
    std::erase_if(analysis.pings.begin()->second.signatures, [](const auto& s) { return (s.first & 0xFFFFFFFF) == 0; });
    advance_ms(10);
    egress.send(gone);
    egress.send(twice);
    EXPECT_EQ(sink.sent.size(), 3u);
    EXPECT_EQ(sig.sent, seen + 1'500'000);
    EXPECT_EQ(analysis.pings.begin()->second.signatures.size(), 1u);
}

TEST_F(schedule_fixture, the_egress_layer_counts_what_leaves_and_leaves_uncounted_packets_alone)
{
    send(datagram(100));
    send(datagram(300));
    analysis.receive(analyze_test::make_block(
        analyze_test::udp_frame({8, 8, 8, 8}, 53, {192, 168, 1, 10}, 40000, bytes(50, 'r'))));
    EXPECT_EQ(status.tx_cnt, 2);
    EXPECT_EQ(status.tx_bytes, 400);
    EXPECT_EQ(status.rx_cnt, 1);
    EXPECT_EQ(status.rx_bytes, 78);
    EXPECT_EQ(sink.sent.size(), 2u);
    EXPECT_EQ(sink.received.size(), 1u);
    // ARP on a port that is not bridged: passed on, not counted.
    status.is_bridged = 0;
    send(arp_reply());
    analysis.receive(analyze_test::make_block(arp_reply()));
    EXPECT_EQ(status.tx_cnt, 2);
    EXPECT_EQ(status.rx_cnt, 1);
    EXPECT_EQ(status.tx_bytes, 400);
    EXPECT_EQ(sink.sent.size(), 3u);
    EXPECT_EQ(sink.received.size(), 2u);
    // A test ping the scheduler sent before older packets counts apart.
    cl::transfer_block* b = stamped_block(analysis, datagram(64), false);
    ts_info_of(b)->flags |= tsf_overtaking;
    egress.send(b);
    EXPECT_EQ(status.tx_shape_fast, 1);
    EXPECT_EQ(status.tx_cnt, 2);
    EXPECT_EQ(ether_ip_offset(40), 54u);
}

TEST_F(schedule_fixture, a_wan_port_hands_each_packet_to_the_link_of_its_mac)
{
    analyze_test::sink_layer link;
    wan_sink = &link;
    traced.clear();
    ts_egress wan{&parts, 7, egress_links{wan_link, trace_to_text}};
    wan.link_to(&sink);
    status.is_wan_adapter = 1;
    bytes known = datagram(100), unknown = datagram(100);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 7};
    std::memcpy(known.data(), mac, 6);       // destination of a sent packet
    wan.send(stamped_block(analysis, known, false));
    wan.send(stamped_block(analysis, unknown, false));
    bytes in = datagram(100);
    std::memcpy(in.data() + 6, mac, 6);      // source of a received one
    wan.receive(stamped_block(analysis, in, true));
    EXPECT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.received.size(), 1u);
    EXPECT_EQ(sink.sent.size(), 0u);
    EXPECT_EQ(traced, "main conn==0: TX 7: ");
    // Not a WAN port: every packet goes to the next link, whatever its MAC.
    status.is_wan_adapter = 0;
    wan.send(stamped_block(analysis, unknown, false));
    EXPECT_EQ(sink.sent.size(), 1u);
    wan_sink = nullptr;
}

TEST_F(schedule_fixture, a_packet_without_an_adapter_connection_leaves_counted)
{
    // The port's adapter connection went (its link was cut as the adapter
    // left): what reaches the egress layer then is released, and the
    // driver-wide counters count it out, so that their difference says the
    // driver holds nothing.
    machine::test_root root;
    cl::passive_timer flush_timer{"flush"}, slow_timer{"slow"};
    cl::cached_ini global;
    global_settings* gs = global_settings_object.construct(&global, global_settings_section,
                                                           global_settings_reg_path, &flush_timer, &slow_timer);
    ASSERT_TRUE(gs);
    gs->global_counters = true;
    traced.clear();
    ts_egress orphan{&parts, 4, egress_links{nullptr, trace_to_text}};
    packet_counters& c = global_packet_counters;
    const uint64_t tx_out = c.tx_out, rx_out = c.rx_out;
    orphan.send(stamped_block(analysis, datagram(100), false));
    orphan.receive(stamped_block(analysis, datagram(100), true));
    orphan.send(stamped_block(analysis, datagram(60), false));
    global_settings_object.destroy();
    EXPECT_EQ(c.tx_out - tx_out, 2u);
    EXPECT_EQ(c.rx_out - rx_out, 1u);
    EXPECT_EQ(traced, "main conn==0: TX 4: main conn==0: RX 4: main conn==0: TX 4: ");
    EXPECT_EQ(sink.sent.size() + sink.received.size(), 0u);
}

namespace {

// A port's serializer and egress layer over an adapter connection that
// notes the number each packet carries (bytes 42 to 45), in the order the
// packets reach it; every seventh packet comes back into the port from
// inside the adapter, as a completion that sends again does, while there
// are comebacks left.
class numbered_port final : public cl::old_connection {
public:
    explicit numbered_port(uint32_t workers) : serializer(new cl::serializer(workers, &fast))
    {
        fast.shutdown(0);   // a whole cycle: the workers' start job has run
        parts.serializer = serializer.get();
        egress.link_to(this);
    }
    ~numbered_port() { serializer.reset(); }

    // Runs on the serializer: the packet's number is its place in the
    // serializer's order.
    static void run_one(void* data, uintptr_t)
    {
        auto* port = static_cast<numbered_port*>(data);
        bytes f = datagram(64);
        const uint32_t n = port->next_number++;
        std::memcpy(f.data() + 42, &n, 4);
        port->egress.send(analyze_test::make_block(f));
    }
    void post() { cl::serializer_post(serializer.get(), cl::serializer_mode::run_if_idle, run_one, this, 0); }

    void send(cl::transfer_block* pkt) override
    {
        uint32_t n = 0;
        pkt->set_pos(42);
        std::memcpy(&n, cl::read_exact(*pkt, 4), 4);
        pkt->release();
        bool comes_back = false;
        {
            // Decided with the packet seen, so that a count of what was
            // seen against what was posted is never taken between the two.
            std::lock_guard<std::mutex> g(seen_lock);
            seen.push_back(n);
            comes_back = n % 7 == 0 && comebacks < max_comebacks;
            comebacks += comes_back ? 1 : 0;
        }
        if (comes_back)
            post();
        if (n % 3 == 0)
            std::this_thread::yield();
    }
    void receive(cl::transfer_block* pkt) override { send(pkt); }
    void connect(cl::message*) override {}
    void disconnect(cl::message*) override {}
    void notify(uint64_t, uint64_t) override {}

    // Whether every packet posted (from outside: posted) has been seen.
    bool all_seen(size_t posted)
    {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen.size() == posted + comebacks;
    }

    cl::passive_timer fast{"fast"};
    std::unique_ptr<cl::serializer> serializer;
    test_parts parts{nullptr, nullptr, nullptr};
    ts_egress egress{&parts, 1, egress_links{}};
    uint32_t next_number = 0;   // under the serializer
    static constexpr uint32_t max_comebacks = 300;
    std::mutex seen_lock;
    std::vector<uint32_t> seen;   // under seen_lock, as is
    uint32_t comebacks = 0;
};

}  // namespace

// Several threads run a port's packets at once: each gives the serializer up
// in the egress layer and hands on what waits while the others run packets
// and queue them behind, and packets come back into the port from inside
// the adapter. The adapter sees them in the order the serializer ran them.
TEST(egress_hand_on, packets_reach_the_adapter_in_the_order_the_serializer_ran_them)
{
    constexpr uint32_t posters = 4, per_poster = 1500;
    for (const uint32_t workers : {1u, 4u}) {
        numbered_port port(workers);
        std::vector<std::thread> threads;
        for (uint32_t p = 0; p < posters; ++p)
            threads.emplace_back([&port] {
                for (uint32_t i = 0; i < per_poster; ++i)
                    port.post();
            });
        for (std::thread& t : threads)
            t.join();
        // What waited for a worker runs meanwhile (the deadline only ends a hang).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!port.all_seen(posters * per_poster) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> g(port.seen_lock);
        ASSERT_EQ(port.seen.size(), posters * per_poster + port.comebacks) << workers << " workers";
        EXPECT_EQ(port.comebacks, numbered_port::max_comebacks);
        for (uint32_t i = 0; i < port.seen.size(); ++i)
            ASSERT_EQ(port.seen[i], i) << "with " << workers << " workers";
    }
}
