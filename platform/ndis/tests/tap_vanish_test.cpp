// tap_vanish_test.cpp: a tap adapter whose TAP device or wire interface is
// deleted under load, in a network namespace the test makes: the feeder
// thread ends instead of waking on the error for ever, the link is down,
// every frame that came in left or was counted as dropped, and frames sent
// afterwards are counted as dropped, not as sent. Skipped where no
// namespace and TAP device can be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ndis/adapter.h"
#include "platform/ndis/tap.h"
#include "platform/ndis/tests/tap_test_network.h"

namespace {

using tap_test::test_network;
using tap_test::within_a_minute;

// Traffic from both sides while it runs: UDP datagrams from the TAP's stack
// and raw frames into the wire from its peer; bounded in count.
class load {
public:
    explicit load(const std::string& net)
        : worker([this, net](const std::atomic<bool>& done) { run(net, done); })
    {
    }
    void stop() { worker.stop(); }
    std::atomic<bool> entered{false};

private:
    void run(const std::string& net, const std::atomic<bool>& done)
    {
        if (!tap_test::enter_namespace(net))
            return;
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int raw = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        to.sin_addr.s_addr = htonl(0x0A4D0002);   // 10.77.0.2
        sockaddr_ll peer{};
        peer.sll_family = AF_PACKET;
        peer.sll_ifindex = int(::if_nametoindex("kvpeer"));
        peer.sll_halen = 6;
        uint8_t frame[60] = {0x02, 0, 0, 0, 0x77, 0x01, 0x02, 0, 0, 0, 0x77, 0x03, 0x88, 0xB5};
        entered = true;
        const char payload[64] = "korvalune tap load";
        for (uint32_t n = 0; n < 20'000'000 && !done; ++n) {
            ::sendto(udp, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            if (n % 4 == 0)
                ::sendto(raw, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
        }
        ::close(udp);
        ::close(raw);
    }
    tap_test::worker_thread worker;
};

// The thread of this process with that name; 0 when there is none.
pid_t thread_named(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        std::getline(comm, text);
        if (text == name)
            return pid_t(std::stol(task.path().filename().string()));
    }
    return 0;
}

// The thread's CPU time in clock ticks (user and system), or -1 once the
// thread has gone.
long long cpu_ticks(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return -1;
    // The fields after the name in parentheses; utime and stime are the
    // 14th and 15th of the line.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15)
            stime = std::stoll(field);
    }
    return utime + stime;
}

}  // namespace

TEST(tap_vanish, a_deleted_interface_ends_the_feeder_and_what_cannot_leave_is_dropped)
{
    for (const char* deleted : {"kvtap", "kvwire"}) {
        test_network net;
        if (!net.made)
            GTEST_SKIP() << "no network namespace with a TAP device can be made here";
        tap_test::tap_adapter tap(net);
        ASSERT_NE(tap.a, nullptr) << tap.why;
        ndis::adapter& a = *tap.a;
        ndis::tap_wire& wire = *tap.wire;
        const pid_t feeder = thread_named("tap feeder");
        ASSERT_NE(feeder, 0);
        {
            load traffic(net.name);
            ASSERT_TRUE(within_a_minute([&] {
                const ndis::tap_counts c = wire.counts();
                return c.from_stack > 500 && c.from_wire > 100;
            })) << deleted;
            EXPECT_TRUE(wire.link_up()) << deleted;
            ASSERT_TRUE(net.in(std::string("link del ") + deleted)) << deleted;
            // The feeder ends: its CPU time can grow no more.
            EXPECT_TRUE(within_a_minute([&] { return cpu_ticks(feeder) < 0; }))
                << deleted << ": the feeder still runs, " << cpu_ticks(feeder) << " ticks";
        }
        EXPECT_FALSE(wire.link_up()) << deleted;
        // Every frame that came in from either side left or was dropped.
        const ndis::tap_counts c = wire.counts();
        EXPECT_EQ(c.from_stack + c.from_wire, c.to_wire + c.to_stack + c.dropped) << deleted;
        // What the protocol sends now cannot leave: dropped, not sent.
        ASSERT_TRUE(a.protocol_send({{ndis::frame(60, 0x11)}, {ndis::frame(90, 0x22), ndis::frame(70, 0x33)}}));
        const ndis::tap_counts after = wire.counts();
        EXPECT_EQ(after.to_wire, c.to_wire) << deleted;
        EXPECT_EQ(after.dropped, c.dropped + 3) << deleted;
        EXPECT_EQ(a.sends_outstanding() + a.receives_outstanding(), 0u) << deleted;
        EXPECT_EQ(a.edge_faults(), 0u) << deleted;
    }
}
