// resolve_name_test.cpp: host-name lookup into dual addresses by the family
// choice, with numeric hosts and names of the reserved domain "invalid"
// only (no name server is asked).
#include "common/net/resolve_name.h"

#include <gtest/gtest.h>

#include "common/net/net_socket.h"
#include "common/net/tests/net_test_util.h"

namespace {

cl::dual_ip_adr marker()
{
    cl::dual_ip_adr a;
    a.b.fill(0x5A);
    return a;
}

TEST(resolve_name, numeric_hosts_by_type)
{
    ASSERT_TRUE(cl::winsock_init());
    const cl::dual_ip_adr v4 = cl::dual_ip_adr::from(cl::ip_adr{{192, 0, 2, 33}});
    cl::dual_ip_adr v6;
    v6.b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    struct row {
        std::string host;
        cl::resolve_type type;
        bool found;
        cl::dual_ip_adr address;
    };
    const row rows[] = {
        {"192.0.2.33", cl::resolve_type::any, true, v4},
        {"192.0.2.33", cl::resolve_type::ipv4_only, true, v4},
        {"192.0.2.33", cl::resolve_type::prefer_ipv4, true, v4},
        {"192.0.2.33", cl::resolve_type::prefer_ipv6, true, v4},   // no IPv6 result: the first of either
        {"192.0.2.33", cl::resolve_type::ipv6_only, false, marker()},
        {"2001:db8::5", cl::resolve_type::any, true, v6},
        {"2001:db8::5", cl::resolve_type::ipv6_only, true, v6},
        {"2001:db8::5", cl::resolve_type::prefer_ipv4, true, v6},
        {"2001:db8::5", cl::resolve_type::ipv4_only, false, marker()},
        {"192.0.2.33", cl::resolve_type(5), false, marker()},        // accepts nothing
        {"", cl::resolve_type::any, false, marker()},
        // The reserved domain "invalid" fails before any query.
        {"ping.korvalune.invalid", cl::resolve_type::any, false, marker()},
        {"Host.INVALID.", cl::resolve_type::ipv4_only, false, marker()},
        {"invalid", cl::resolve_type::any, false, marker()},
    };
    for (const row& r : rows) {
        cl::dual_ip_adr out = marker();
        EXPECT_EQ(cl::resolve_name(r.host, out, r.type), r.found) << r.host << " " << int(r.type);
        EXPECT_EQ(out, r.address) << r.host << " " << int(r.type);
    }
}

TEST(resolve_name, unknown_name_fails_and_leaves_the_address)
{
    ASSERT_TRUE(cl::winsock_init());
    // In a network of its own, so that the name query reaches no server.
    const bool entered = net_test::in_own_network([] {
        cl::dual_ip_adr out = marker();
        EXPECT_FALSE(cl::resolve_name("no-such-host.invalid", out, cl::resolve_type::any));
        EXPECT_EQ(out, marker());
    });
    if (!entered)
        GTEST_SKIP() << "no network namespace can be made here";
}

}  // namespace
