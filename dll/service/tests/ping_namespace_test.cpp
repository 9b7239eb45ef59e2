// ping_namespace_test.cpp: the ping executive's packets on a real network
// stack, inside a network namespace of its own (the test runs itself again
// under "unshare --net"): a veth whose far end is watched with a packet
// socket carries the ICMP echo requests, the UDP pings, the LAN peer
// broadcasts and the neighbour search's falling TTLs; a router namespace and
// a far-end namespace behind it answer a search. Skips where no namespace
// can be made; every namespace is removed after.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/packet/checksum.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/ping_executive.h"
#include "dll/service/service_globals.h"
#include "dll/service/service_start.h"
#include "dll/service/tests/ping_driver.h"
#include "dll/service/tests/namespace_child.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace ping_namespace_test {

using ping_test::record;
using ping_test::v4;

constexpr const char* child_env = "KORVALUNE_PING_NAMESPACE_CHILD";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The IPv4 packets that leave through a veth, read at its other end.
class capture {
public:
    explicit capture(const char* interface, uint16_t ethertype = ETH_P_IP)
    {
        fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ethertype));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ethertype);
        a.sll_ifindex = int(::if_nametoindex(interface));
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~capture()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return fd >= 0; }
    // The next packet from the given source; empty after the (generous) wait.
    std::vector<uint8_t> next(const uint8_t (&source)[4], int wait_ms = 5000)
    {
        return next_from(std::vector<uint8_t>(source, source + 4), 12, wait_ms);
    }
    // The same for a source address of any length at the given offset.
    std::vector<uint8_t> next_from(const std::vector<uint8_t>& source, size_t at, int wait_ms = 5000)
    {
        std::vector<uint8_t> p(65536);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd f{fd, POLLIN, 0};
            if (::poll(&f, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd, p.data(), p.size(), 0);
            if (n >= ssize_t(at + source.size()) && std::memcmp(&p[at], source.data(), source.size()) == 0) {
                p.resize(size_t(n));
                return p;
            }
        }
        return {};
    }

private:
    int fd = -1;
};

struct ipv4_view {
    const std::vector<uint8_t>& p;
    size_t h() const { return size_t(4) * (p[0] & 0x0F); }
    uint8_t ttl() const { return p[8]; }
    uint8_t protocol() const { return p[9]; }
    bool dont_fragment() const { return (p[6] & 0x40) != 0; }
    std::vector<uint8_t> destination() const { return {p.begin() + 16, p.begin() + 20}; }
    size_t payload_size() const { return p.size() - h(); }
    const uint8_t* payload() const { return p.data() + h(); }
    uint16_t be16(size_t at) const { return uint16_t(p[h() + at] << 8 | p[h() + at + 1]); }
};

std::string lines(std::string& trace)
{
    cl::tracer_flush(&cl::msg_tracer);
    return trace;
}

bool wait_for(std::string& trace, const std::string& line)
{
    for (int i = 0; i < 3000; ++i) {
        if (lines(trace).find(line) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(ping_namespace_child, packets_inside_the_namespace)
{
    if (!std::getenv(child_env))
        GTEST_SKIP() << "the child of ping_namespace.packets_leave_only_into_the_test_namespaces";
    const std::string id = std::to_string(::getpid());
    const std::string router = "kvpr" + id, far = "kvpf" + id;
    struct remove_at_end {
        std::string a, b;
        ~remove_at_end()
        {
            run("ip netns del " + a);
            run("ip netns del " + b);
        }
    } cleanup{router, far};
    ASSERT_TRUE(run("ip link set lo up"));
    ASSERT_TRUE(run("ip link add kvp0 type veth peer name kvp1"));
    ASSERT_TRUE(run("ip link set kvp0 mtu 9000 && ip link set kvp1 mtu 9000"));
    ASSERT_TRUE(run("ip addr add 10.205.0.1/24 dev kvp0"));
    ASSERT_TRUE(run("ip link set kvp0 up && ip link set kvp1 up"));
    ASSERT_TRUE(run("ip neigh replace 10.205.0.7 lladdr 02:00:00:05:00:07 dev kvp0 nud permanent"));
    ASSERT_TRUE(run("ip neigh replace 10.205.0.8 lladdr 02:00:00:05:00:08 dev kvp0 nud permanent"));
    ASSERT_TRUE(run("ip -6 addr add 2001:db8:205::1/64 dev kvp0 nodad"));
    ASSERT_TRUE(run("ip -6 neigh replace 2001:db8:205::7 lladdr 02:00:00:05:00:07 dev kvp0 nud permanent"));
    ASSERT_TRUE(run("ip netns add " + router) && run("ip netns add " + far));
    ASSERT_TRUE(run("ip link add kvr0 type veth peer name kvr1") && run("ip link set kvr1 netns " + router));
    ASSERT_TRUE(run("ip netns exec " + router + " ip link add kvf0 type veth peer name kvf1"));
    ASSERT_TRUE(run("ip netns exec " + router + " ip link set kvf1 netns " + far));
    ASSERT_TRUE(run("ip addr add 10.206.0.1/24 dev kvr0 && ip link set kvr0 up"));
    ASSERT_TRUE(run("ip route add 10.206.1.0/24 via 10.206.0.2"));
    ASSERT_TRUE(run("ip netns exec " + router + " sh -c 'ip link set lo up && ip addr add 10.206.0.2/24 dev kvr1 && "
                    "ip link set kvr1 up && ip addr add 10.206.1.1/24 dev kvf0 && ip link set kvf0 up && "
                    "sysctl -qw net.ipv4.ip_forward=1'"));
    ASSERT_TRUE(run("ip netns exec " + far + " sh -c 'ip link set lo up && ip addr add 10.206.1.2/24 dev kvf1 && "
                    "ip link set kvf1 up && ip route add default via 10.206.1.1'"));

    capture wire("kvp1"), wire6("kvp1", ETH_P_IPV6);
    ASSERT_TRUE(wire.ok() && wire6.ok());
    const std::vector<uint8_t> own6{0x20, 0x01, 0x0d, 0xb8, 0x02, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    cl::dual_ip_adr local6, a6;
    std::memcpy(local6.b.data(), own6.data(), 16);
    a6 = local6;
    a6.b[15] = 7;
    const uint8_t own[4] = {10, 205, 0, 1};
    const auto local = v4(10, 205, 0, 1), a = v4(10, 205, 0, 7);
    const uint16_t pid_id = uint16_t(win::get_current_process_id());

    machine::test_root root;
    nt::fake_clock clock;
    std::string trace;
    cl::string_trace sink{&trace};
    velkond::globals();
    cl::tracer_add(&cl::msg_tracer, &sink);
    velkond::lib_enter();
    ping_test::ping_driver drv(root.path());
    ASSERT_TRUE(velkond::the_driver().open(velkond::service_device_name));
    {
        velkond::ping_executive x;
        x.start();
        ASSERT_TRUE(x.is_attached());

        // Kind 0, TTL 3, no payload: an 8-byte echo request from the record's source.
        drv.put(record(0, local, a, 0, 3));
        std::vector<uint8_t> p = wire.next(own);
        ASSERT_FALSE(p.empty());
        ipv4_view echo{p};
        EXPECT_EQ(echo.protocol(), 1);
        EXPECT_EQ(echo.ttl(), 3);
        EXPECT_TRUE(echo.dont_fragment());
        EXPECT_EQ(echo.destination(), (std::vector<uint8_t>{10, 205, 0, 7}));
        ASSERT_EQ(echo.payload_size(), 8u);
        EXPECT_EQ(echo.payload()[0], 8);
        EXPECT_EQ(std::memcmp(echo.payload() + 4, &pid_id, 2), 0);
        EXPECT_EQ(cl::inet_checksum(0, echo.payload(), 8), 0);

        // Kind 5 sends nothing; kind 0 with 5000 bytes asked sends 2028, from
        // the counter with payload.
        drv.put(record(5, local, a, 0, 3));
        drv.put(record(0, local, a, 5000, 64));
        p = wire.next(own);
        ASSERT_FALSE(p.empty());
        ipv4_view big{p};
        EXPECT_EQ(big.protocol(), 1);
        EXPECT_EQ(big.ttl(), 64);
        ASSERT_EQ(big.payload_size(), 2028u);
        EXPECT_EQ(big.payload()[6] | big.payload()[7] << 8, 0);   // the first echo with payload
        EXPECT_EQ(cl::inet_checksum(0, big.payload(), 2028), 0);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(big.payload()) + 8, 4),
                  std::string(reinterpret_cast<const char*>(big.payload()) + 8 + 74, 4));

        // IPv6: an echo request of type 128 with the hop limit asked and a
        // checksum over the pseudo-header; the UDP ping through the IPv6 pinger.
        drv.put(record(0, local6, a6, 0, 3));
        p = wire6.next_from(own6, 8);
        ASSERT_FALSE(p.empty());
        ASSERT_EQ(p.size(), 40u + 8);
        EXPECT_EQ(p[6], 58);   // next header
        EXPECT_EQ(p[7], 3);    // hop limit
        EXPECT_EQ(p[40], 128);
        EXPECT_EQ(std::memcmp(&p[44], &pid_id, 2), 0);
        uint8_t pseudo[40] = {};
        std::memcpy(pseudo, &p[8], 32);
        pseudo[35] = 8;
        pseudo[39] = 58;
        EXPECT_EQ(cl::inet_checksum(cl::inet_checksum_add(0, pseudo, 40), &p[40], 8), 0);
        drv.put(record(4, local6, a6, 0, 4));
        p = wire6.next_from(own6, 8);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p[6], 17);
        EXPECT_EQ(p[7], 4);
        EXPECT_EQ(p[42] << 8 | p[43], velkond::udp_ping_port);
        ASSERT_EQ(drv.values("udp_register6").size(), 2u);
        EXPECT_EQ(drv.values("udp_register6")[1], p[40] << 8 | p[41]);

        // Kind 4: an empty datagram to port 36653; the local port goes to the
        // driver as "udp_register" once.
        for (int i = 0; i < 2; ++i) {
            drv.put(record(4, local, a, 0, 5));
            p = wire.next(own);
            ASSERT_FALSE(p.empty());
            ipv4_view udp{p};
            EXPECT_EQ(udp.protocol(), 17);
            EXPECT_EQ(udp.ttl(), 5);
            EXPECT_EQ(udp.be16(2), velkond::udp_ping_port);
            EXPECT_EQ(udp.be16(4), 8);   // the UDP header alone
            const std::vector<uint16_t> registered = drv.values("udp_register");
            ASSERT_EQ(registered.size(), 2u);
            EXPECT_EQ(registered[1], udp.be16(0));
        }

        // Kind 3: a 1468-byte record whose block says 1420 sends 1420 bytes as
        // a broadcast with TTL 1 from and to its port; 67 bytes are too short.
        std::vector<uint8_t> body(1420);
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = uint8_t(i * 7);
        body[4] = 1420 & 0xFF;
        body[5] = 1420 >> 8;
        drv.put(record(3, local, v4(10, 205, 0, 255), 45678, 0, std::vector<uint8_t>(19), 67));
        drv.put(record(3, local, v4(10, 205, 0, 255), 45678, 0, body, 1468));
        p = wire.next(own);
        ASSERT_FALSE(p.empty());
        ipv4_view peer{p};
        EXPECT_EQ(peer.protocol(), 17);
        EXPECT_EQ(peer.ttl(), 1);
        EXPECT_EQ(peer.destination(), (std::vector<uint8_t>{10, 205, 0, 255}));
        EXPECT_EQ(peer.be16(0), 45678);
        EXPECT_EQ(peer.be16(2), 45678);
        ASSERT_EQ(peer.payload_size(), 8u + 1420);
        EXPECT_EQ(std::vector<uint8_t>(peer.payload() + 8, peer.payload() + 8 + 1420), body);
        EXPECT_NE(lines(trace).find("net_talk block too short\n"), std::string::npos);

        // A search with hops 3 and targets A and B that nothing answers:
        // A3 A2 A1 B3 B2 B1, six times, one each 100 ms; "not found" 2 s
        // after the last request.
        drv.put(record(2, local, local, 0, 3,
                       ping_test::nm_body({{{{10, 99, 0, 0}}, {{255, 255, 0, 0}}}},
                                          {cl::ip_adr{{10, 205, 0, 7}}, cl::ip_adr{{10, 205, 0, 8}}})));
        ASSERT_TRUE(wait_for(trace, "nm search: start\n"));
        std::string sequence, expected;
        for (int pass = 0; pass < 6; ++pass)
            expected += "A3 A2 A1 B3 B2 B1 ";
        for (int i = 0; i < 36; ++i) {
            // The clock may move on before the search has armed its step:
            // another 100 ms then bring the request.
            p.clear();
            for (int attempt = 0; attempt < 10 && p.empty(); ++attempt) {
                clock.advance_ms(100);
                p = wire.next(own, 300);
            }
            ASSERT_FALSE(p.empty()) << sequence;
            ipv4_view s{p};
            ASSERT_EQ(s.protocol(), 1);
            sequence += (s.destination()[3] == 7 ? "A" : "B") + std::to_string(s.ttl()) + " ";
        }
        EXPECT_EQ(sequence, expected);
        // "not found" comes 2 s after the last request, and nothing more is sent.
        int64_t waited = 0;
        while (waited < 5000 && lines(trace).find("nm search: not found\n") == std::string::npos) {
            clock.advance_ms(100);
            waited += 100;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(waited, 2000);
        EXPECT_LE(waited, 2500);
        EXPECT_TRUE(wire.next(own, 100).empty());
        EXPECT_EQ(drv.count(6, "event3"), 1u);
        EXPECT_FALSE(drv.event_set("event4"));

        // Behind a router whose address lies in the search's network: TTL 2
        // reaches the far end (not in the network), TTL 1 dies at the router,
        // whose "time exceeded" is the match.
        drv.put(record(2, v4(10, 206, 0, 1), v4(10, 206, 0, 1), 0, 2,
                       ping_test::nm_body({{{{10, 206, 0, 0}}, {{255, 255, 255, 0}}}},
                                          {cl::ip_adr{{10, 206, 1, 2}}})));
        for (int i = 0; i < 40 && lines(trace).find("nm search: match\n") == std::string::npos; ++i) {
            clock.advance_ms(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(wait_for(trace, "nm search: match\n")) << trace;
        EXPECT_TRUE(drv.event_set("event4"));
        EXPECT_EQ(drv.count(6, "event3"), 2u);
    }
    velkond::the_driver().close();
    velkond::lib_leave();
    cl::tracer_remove(&cl::msg_tracer, &sink);
}

TEST(ping_namespace, packets_leave_only_into_the_test_namespaces)
{
    if (std::getenv(child_env))
        GTEST_SKIP() << "the child runs its own part only";
    const std::string why = namespace_child::why_not();
    if (!why.empty())
        GTEST_SKIP() << why;
    const int status = namespace_child::run(child_env, "ping_namespace_child.packets_inside_the_namespace");
    EXPECT_EQ(status, 0) << "the child's output is above";
}

}  // namespace ping_namespace_test
