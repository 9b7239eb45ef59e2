// wan_arp_namespace_test.cpp: the WAN-ARP probes on a real network stack, in
// a network namespace of their own (a veth with 192.168.78.10/24 and
// 2001:db8:78::10/64, the routers with known MACs among the neighbours): each
// family's probe leaves from the path's own address towards the ping
// destination with a hop limit of 1, carries the probe's bytes with a valid
// checksum (the pseudo-header's for ICMPv6), and the call reports the
// driver's confirmation (its event, set here when the probe is seen on the
// wire). Skips where no namespace can be made.
#include <gtest/gtest.h>

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/net/net_socket.h"
#include "common/packet/checksum.h"
#include "dll/service/service_globals.h"
#include "dll/service/tests/namespace_child.h"
#include "dll/service/wan_arp.h"

namespace wan_arp_namespace_test {

constexpr const char* child_env = "KORVALUNE_WAN_ARP_NAMESPACE_CHILD";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The first packet of the family that leaves through the veth from the
// source (at its offset in the IP header), read at the other end; empty
// after the generous wait.
std::vector<uint8_t> first_packet(int fd, const std::vector<uint8_t>& source, size_t at)
{
    std::vector<uint8_t> p(65536);
    for (int i = 0; i < 1500; ++i) {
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

TEST(wan_arp_namespace_child, probes_leave_with_hop_limit_one)
{
    if (!std::getenv(child_env))
        GTEST_SKIP() << "the child of wan_arp_namespace.probes_of_both_families";
    for (const char* c : {"ip link set lo up", "ip link add kvwa0 type veth peer name kvwa1",
                          "ip link set kvwa0 address 02:00:00:78:00:10", "ip addr add 192.168.78.10/24 dev kvwa0",
                          "ip -6 addr add 2001:db8:78::10/64 dev kvwa0 nodad", "ip link set kvwa0 up",
                          "ip link set kvwa1 up",
                          "ip neigh replace 192.168.78.1 lladdr 02:00:00:78:00:01 dev kvwa0 nud permanent",
                          "ip -6 neigh replace 2001:db8:78::1 lladdr 02:00:00:78:00:01 dev kvwa0 nud permanent",
                          "ip route add default via 192.168.78.1 dev kvwa0",
                          "ip -6 route add default via 2001:db8:78::1 dev kvwa0"})
        ASSERT_TRUE(run(c)) << c;
    ASSERT_TRUE(cl::winsock_init());
    velkond::service_globals& g = velkond::globals();
    g.service_process_id = uint32_t(::getpid());

    velkond::route_info_record r;
    r.if_index = ::if_nametoindex("kvwa0");
    r.own_ip = cl::ip_adr{{192, 168, 78, 10}};
    r.ping_dest = cl::ip_adr{{198, 51, 100, 10}};
    ::inet_pton(AF_INET6, "2001:db8:78::10", r.own_ip_v6.b.data());
    ::inet_pton(AF_INET6, "2001:db8::10", r.ping_dest_v6.b.data());

    struct row { bool v6, shape; };
    for (const row& w : {row{false, true}, row{true, false}}) {
        const uint16_t ethertype = w.v6 ? ETH_P_IPV6 : ETH_P_IP;
        const int fd = ::socket(AF_PACKET, SOCK_DGRAM, htons(ethertype));
        ASSERT_GE(fd, 0);
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ethertype);
        a.sll_ifindex = int(::if_nametoindex("kvwa1"));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const std::vector<uint8_t> source =
            w.v6 ? std::vector<uint8_t>(r.own_ip_v6.b.begin(), r.own_ip_v6.b.end())
                 : std::vector<uint8_t>(r.own_ip.b.begin(), r.own_ip.b.end());
        // The driver's part: it sees the probe and sets the family's event.
        std::vector<uint8_t> seen;
        std::thread driver([&] {
            seen = first_packet(fd, source, w.v6 ? 8 : 12);
            if (!seen.empty())
                (w.v6 ? g.wan_arp_event_v6 : g.wan_arp_event).set();
        });
        const bool confirmed = w.v6 ? velkond::answer_wan_arp_v6(r, u"dsl", w.shape)
                                    : velkond::answer_wan_arp_v4(r, u"dsl", w.shape);
        driver.join();
        ::close(fd);
        EXPECT_TRUE(confirmed) << w.v6;
        ASSERT_FALSE(seen.empty()) << w.v6;

        const size_t header = w.v6 ? 40 : size_t(4) * (seen[0] & 0x0F);
        EXPECT_EQ(seen[w.v6 ? 7 : 8], 1) << "hop limit";
        EXPECT_EQ(seen[w.v6 ? 6 : 9], w.v6 ? 58 : 1) << "protocol";
        const std::vector<uint8_t> to = w.v6 ? std::vector<uint8_t>(seen.begin() + 24, seen.begin() + 40)
                                             : std::vector<uint8_t>(seen.begin() + 16, seen.begin() + 20);
        EXPECT_EQ(to, w.v6 ? std::vector<uint8_t>(r.ping_dest_v6.b.begin(), r.ping_dest_v6.b.end())
                           : std::vector<uint8_t>(r.ping_dest.b.begin(), r.ping_dest.b.end()));
        std::vector<uint8_t> message(seen.begin() + long(header), seen.end());
        uint32_t sum = 0;
        if (w.v6) {
            uint8_t pseudo[40] = {};
            std::memcpy(pseudo, &seen[8], 32);
            pseudo[35] = uint8_t(message.size());
            pseudo[39] = 58;
            sum = cl::inet_checksum_add(0, pseudo, sizeof pseudo);
        }
        EXPECT_EQ(cl::inet_checksum(sum, message.data(), message.size()), 0) << "checksum " << w.v6;
        std::vector<uint8_t> expected = velkond::wan_arp_message(w.v6, uint16_t(::getpid()), w.shape, r.if_index, u"dsl");
        message[2] = message[3] = 0;
        EXPECT_EQ(message, expected) << w.v6;
    }
}

TEST(wan_arp_namespace, probes_of_both_families)
{
    if (std::getenv(child_env))
        GTEST_SKIP() << "the child runs its own part only";
    const std::string why = namespace_child::why_not();
    if (!why.empty())
        GTEST_SKIP() << why;
    const int status = namespace_child::run(child_env, "wan_arp_namespace_child.probes_leave_with_hop_limit_one");
    EXPECT_EQ(status, 0) << "the child's output is above";
}

}  // namespace wan_arp_namespace_test
