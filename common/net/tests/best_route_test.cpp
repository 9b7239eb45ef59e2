// best_route_test.cpp: source addresses towards destinations, inside a
// network namespace of the test's own with addresses it sets on loopback:
// direct and gateway routes, two subnets on one interface, no route at all.
#include "common/net/best_route.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <net/if.h>

#include "common/address/address_text.h"
#include "common/net/net_socket.h"
#include "common/net/tests/net_test_util.h"

namespace {

uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t out;
    std::memcpy(&out, bytes, 4);
    return out;
}

std::string text(uint32_t address)
{
    cl::ip_adr a;
    std::memcpy(a.b.data(), &address, 4);
    return cl::ipv4_to_string(a);
}

TEST(best_route, source_addresses_in_an_own_network)
{
    ASSERT_TRUE(cl::winsock_init());
    const bool entered = net_test::in_own_network([] {
        ASSERT_EQ(std::system("ip addr add 10.1.0.5/24 dev lo && ip addr add 10.2.0.5/24 dev lo"), 0);
        const uint32_t lo = if_nametoindex("lo");
        cl::route_query q;

        // Two subnets on one interface: the router's subnet wins even second.
        EXPECT_EQ(text(q.find_address_for_router(lo, v4(10, 2, 0, 1))), "10.2.0.5");
        EXPECT_EQ(text(q.find_address_for_router(lo, v4(10, 1, 0, 1))), "10.1.0.5");
        // No subnet matches: the interface's first address.
        EXPECT_EQ(text(q.find_address_for_router(lo, v4(172, 16, 0, 1))), "127.0.0.1");
        EXPECT_EQ(q.find_address_for_router(lo + 100, v4(10, 2, 0, 1)), 0u);

        // A destination on a local subnet: the route is direct.
        q.destination = v4(10, 2, 0, 77);
        iphlp::mib_ipforwardrow row;
        ASSERT_EQ(q.get_best_route_ipv4(row), 0u);
        EXPECT_EQ(row.forward_type, iphlp::route_type_direct);
        EXPECT_EQ(row.forward_if_index, lo);
        EXPECT_EQ(text(row.forward_dest), "10.2.0.0");
        EXPECT_EQ(text(row.forward_mask), "255.255.255.0");
        EXPECT_EQ(text(q.source_address_ipv4()), "10.2.0.5");

        // Behind a router: its subnet's address.
        if (std::system("ip route add 198.51.100.0/24 via 10.1.0.1 dev lo") == 0) {
            q.destination = v4(198, 51, 100, 7);
            ASSERT_EQ(q.get_best_route_ipv4(row), 0u);
            EXPECT_EQ(row.forward_type, iphlp::route_type_indirect);
            EXPECT_EQ(text(row.forward_next_hop), "10.1.0.1");
            EXPECT_EQ(text(q.source_address_ipv4()), "10.1.0.5");
        }

        // No route at all: the address-table fallback finds none either.
        q.destination = v4(203, 0, 113, 9);
        q.trace = 1;
        net_test::trace_capture lines(&cl::msg_tracer);
        EXPECT_EQ(q.source_address_ipv4(), 0u);
        EXPECT_EQ(lines.text.rfind("get_best_route failed, res=1231, trying address table\n", 0), 0u) << lines.text;

        // The trace of the subnet search.
        lines.text.clear();
        q.find_address_for_router(lo, v4(10, 2, 0, 1));
        const std::string expected_head = "Searching for idx " + ("0x" + std::to_string(lo)) +
                                           ", router_ip is 10.2.0.1\n   index=0x" + std::to_string(lo) +
                                           " addr=127.0.0.1 mask=255.0.0.0 ip_type=0x1\n      matched\n";
        EXPECT_EQ(lines.text.substr(0, expected_head.size()), expected_head) << lines.text;
        EXPECT_NE(lines.text.find("addr=10.2.0.5 mask=255.255.255.0 ip_type=0x1\n      matched subnet\n"),
                  std::string::npos)
            << lines.text;
        q.trace = 0;
        lines.text.clear();
        q.find_address_for_router(lo, v4(10, 2, 0, 1));
        EXPECT_TRUE(lines.text.empty());

        // The adapter of a local address, in this network too.
        EXPECT_EQ(cl::adapter_index_of_address(cl::dual_ip_adr::from(cl::ip_adr{{10, 2, 0, 5}})), lo);

        // IPv6: no route gives all zero; loopback answers itself when the
        // namespace has IPv6.
        EXPECT_EQ(cl::best_source_address(cl::ipv6_adr::from_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})),
                  cl::ipv6_adr{});
        const cl::ipv6_adr one = cl::ipv6_adr::from_groups({0, 0, 0, 0, 0, 0, 0, 1});
        if (cl::adapter_index_of_address(cl::dual_ip_adr::from(one)) != 0) {
            EXPECT_EQ(cl::best_source_address(one), one);
        }
    });
    if (!entered)
        GTEST_SKIP() << "no network namespace can be made here";
}

}  // namespace
