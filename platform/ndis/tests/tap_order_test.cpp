// tap_order_test.cpp: a tap adapter (no filter attached) under load from
// both of its senders at once, in a network namespace the test makes: the
// stack's frames, which the feeder reads from the TAP, and frames the
// protocol edge sends from other threads, one flow also from two threads by
// turns. Each flow's frames reach the wire's peer in the order they were
// sent, and every send completes, with every frame that came in either on
// the wire or counted as dropped.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ndis/adapter.h"
#include "platform/ndis/tap.h"
#include "platform/ndis/tests/tap_test_network.h"

namespace {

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

// Every frame that came into the adapter left or was dropped, every send is
// back, and what left reached the peer, each flow in its order.
void expect_each_flow_in_order(ndis::adapter& a, ndis::tap_wire& wire, peer_receiver& peer, uint64_t protocol_frames)
{
    EXPECT_TRUE(within_a_minute([&] {
        const ndis::tap_counts c = wire.counts();
        return a.sends_outstanding() == 0 &&
               c.from_stack + c.from_wire + protocol_frames == c.to_wire + c.to_stack + c.dropped;
    })) << "sends out: " << a.sends_outstanding();
    // What left reaches the peer's socket (the veth loses nothing; the
    // stack's own few frames, neighbour discovery, are no test frames).
    const ndis::tap_counts c = wire.counts();
    constexpr uint32_t stack_own = 100;
    EXPECT_TRUE(within_a_minute([&] {
        return peer.received[stack_flow] + peer.received[protocol_flow] + peer.dropped + stack_own >= c.to_wire;
    })) << peer.received[stack_flow] << " + " << peer.received[protocol_flow] << " + " << peer.dropped << " of "
        << c.to_wire;
    peer.stop();
    EXPECT_EQ(peer.out_of_order.load(), 0u);
    // The sender thread alone put them on the wire: the kernel hands a frame
    // sent into the veth on from the sending processor's own queue, and
    // frames sent one after another from two threads on two processors can
    // come out of the veth in either order.
    EXPECT_EQ(c.sent_by_callers, 0u);
    EXPECT_EQ(c.sent_by_sender, c.to_wire);
    EXPECT_GT(peer.received[stack_flow].load(), 1000u);
    EXPECT_GT(peer.received[protocol_flow].load(), 1000u);
    EXPECT_EQ(a.edge_faults(), 0u);
}

// The tap adapter and a receiver on the wire's peer.
class tap_order : public tap_test::tap_adapter_test {
protected:
    void SetUp() override
    {
        tap_adapter_test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        peer.emplace(net.name);
        ASSERT_TRUE(within_a_minute([&] { return peer->listening.load(); }));
    }
    std::optional<peer_receiver> peer;
};

}  // namespace

TEST_F(tap_order, each_flow_leaves_in_order_and_every_send_completes)
{
    ndis::adapter& a = adapter();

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
    expect_each_flow_in_order(a, wire(), *peer, protocol_lists * 3 / 2);
}

// One flow whose frames two threads send by turns (each send has returned
// before the other thread sends the next frame), some frames in one piece
// and some spread over more MDLs than one gathered send takes, while the
// feeder forwards the stack's frames: the flow leaves in its order,
// whichever thread's call put each frame on the wire.
TEST_F(tap_order, one_flow_that_two_threads_send_by_turns_leaves_in_order)
{
    ndis::adapter& a = adapter();

    constexpr uint32_t stack_frames = 50'000, flow_frames = 20'000;
    std::thread stack([&] { send_from_stack(net.name, stack_frames); });
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> refused{0};
    auto take_turns = [&](uint32_t parity) {
        for (;;) {
            uint32_t seq = next.load(std::memory_order_acquire);
            for (; seq < flow_frames && seq % 2 != parity; seq = next.load(std::memory_order_acquire))
                std::this_thread::yield();
            if (seq >= flow_frames)
                return;
            // Every third frame in MDLs of 64 bytes: ten of them.
            if (!a.protocol_send({{numbered_frame(protocol_flow, seq, 600)}}, seq % 3 == 0 ? 64 : 0))
                ++refused;
            next.store(seq + 1, std::memory_order_release);
        }
    };
    std::thread odd([&] { take_turns(1); });
    take_turns(0);
    odd.join();
    stack.join();
    EXPECT_EQ(refused.load(), 0u);
    expect_each_flow_in_order(a, wire(), *peer, flow_frames);
}
