// tap_order_test.cpp: a tap adapter (no filter attached) under load from
// both of its senders at once, in a network namespace the test makes: the
// stack's frames, which the feeder reads from the TAP, and frames the
// protocol edge sends from another thread. Each flow's frames reach the
// wire's peer in the order they were sent, and every send completes, with
// every frame that came in either on the wire or counted as dropped.
// Skipped where no namespace and TAP device can be made.
#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndis/adapter.h"
#include "platform/ndis/tap.h"
#include "platform/ndis/tests/tap_test_network.h"

namespace {

using tap_test::test_network;
using tap_test::within_a_minute;

// The test's frames: a local experimental EtherType, then the flow's number
// and the frame's sequence number in it.
constexpr uint16_t test_type = 0x88B5;
constexpr uint8_t stack_flow = 1, protocol_flow = 2;

std::vector<uint8_t> numbered_frame(uint8_t flow, uint32_t seq, size_t size)
{
    std::vector<uint8_t> f(size, 0x5a);
    const uint8_t head[14] = {0x02, 0, 0, 0, 0x77, 0x02, 0x02, 0, 0, 0, 0x77, 0x01, test_type >> 8, test_type & 0xff};
    std::memcpy(f.data(), head, sizeof head);
    f[14] = flow;
    std::memcpy(f.data() + 15, &seq, sizeof seq);
    return f;
}

// Records, per flow, how many test frames reached the wire's peer and
// whether any came after a later one of its flow; and how many its socket
// dropped for want of room (the kernel's count).
class peer_receiver {
public:
    explicit peer_receiver(const std::string& net)
        : worker([this, net](const std::atomic<bool>& done) { run(net, done); })
    {
    }
    void stop() { worker.stop(); }
    std::atomic<bool> listening{false};
    std::atomic<uint32_t> received[3] = {};
    std::atomic<uint32_t> out_of_order{0};
    std::atomic<uint32_t> dropped{0};

private:
    void run(const std::string& net, const std::atomic<bool>& done)
    {
        if (!tap_test::enter_namespace(net))
            return;
        const int s = ::socket(AF_PACKET, SOCK_RAW, htons(test_type));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(test_type);
        at.sll_ifindex = int(::if_nametoindex("kvpeer"));
        const int big = 8 << 20;
        ::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            return;
        listening = true;
        int64_t last[3] = {-1, -1, -1};
        uint8_t frame[2048];
        while (!done) {
            // The kernel's counts start again at each read.
            tpacket_stats stats{};
            socklen_t size = sizeof stats;
            if (::getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0)
                dropped += stats.tp_drops;
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(s, frame, sizeof frame, MSG_DONTWAIT);
            if (n < 19 || frame[14] < stack_flow || frame[14] > protocol_flow)
                continue;
            uint32_t seq;
            std::memcpy(&seq, frame + 15, sizeof seq);
            const uint8_t flow = frame[14];
            if (int64_t(seq) <= last[flow])
                ++out_of_order;
            last[flow] = seq;
            ++received[flow];
        }
        ::close(s);
    }
    tap_test::worker_thread worker;
};

// Sends numbered frames into the TAP from its stack's side (a packet
// socket on the TAP: the feeder reads them).
void send_from_stack(const std::string& net, uint32_t count)
{
    tap_test::frame_sender stack(net, "kvtap");
    for (uint32_t seq = 0; seq < count; ++seq)
        stack.send(numbered_frame(stack_flow, seq, 1000));
}

}  // namespace

TEST(tap_order, each_flow_leaves_in_order_and_every_send_completes)
{
    test_network net;
    if (!net.made)
        GTEST_SKIP() << "no network namespace with a TAP device can be made here";
    tap_test::tap_adapter tap(net);
    ASSERT_NE(tap.a, nullptr) << tap.why;
    ndis::adapter& a = *tap.a;
    ndis::tap_wire& wire = *tap.wire;
    peer_receiver peer(net.name);
    ASSERT_TRUE(within_a_minute([&] { return peer.listening.load(); }));

    constexpr uint32_t stack_frames = 50'000, protocol_lists = 5'000;
    std::thread stack([&] { send_from_stack(net.name, stack_frames); });
    // The protocol's lists: one frame, or two of consecutive numbers.
    for (uint32_t seq = 0; seq < protocol_lists * 2; seq += 2) {
        std::vector<ndis::frame> list{numbered_frame(protocol_flow, seq, 600)};
        if (seq % 4 == 0)
            list.push_back(numbered_frame(protocol_flow, seq + 1, 200));
        ASSERT_TRUE(a.protocol_send({list}));
    }
    stack.join();

    // Every frame that came in left or was dropped, and every send is back.
    EXPECT_TRUE(within_a_minute([&] {
        const ndis::tap_counts c = wire.counts();
        return a.sends_outstanding() == 0 &&
               c.from_stack + c.from_wire + protocol_lists * 3 / 2 == c.to_wire + c.to_stack + c.dropped;
    })) << "sends out: " << a.sends_outstanding();
    // What left reaches the peer's socket (the veth loses nothing; the
    // stack's own few frames, neighbour discovery, are no test frames);
    // each flow in its order.
    const ndis::tap_counts c = wire.counts();
    constexpr uint32_t stack_own = 100;
    EXPECT_TRUE(within_a_minute([&] {
        return peer.received[stack_flow] + peer.received[protocol_flow] + peer.dropped + stack_own >= c.to_wire;
    })) << peer.received[stack_flow] << " + " << peer.received[protocol_flow] << " + " << peer.dropped << " of "
        << c.to_wire;
    peer.stop();
    EXPECT_EQ(peer.out_of_order.load(), 0u);
    EXPECT_GT(peer.received[stack_flow].load(), 1000u);
    EXPECT_GT(peer.received[protocol_flow].load(), 1000u);
    EXPECT_EQ(a.edge_faults(), 0u);
}
