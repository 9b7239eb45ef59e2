// version_text_test.cpp: version numbers and connection keys as text.
#include "driver/control/version_text.h"

#include <gtest/gtest.h>

namespace {

// The number is cut in decimal: the last five digits are the build, the two before them the minor
// part, the rest the major part. 130503004 splits into 13, 05 and 3004.
TEST(version_to_string, minor_in_two_digits)
{
    // 99999 and 100000 lie on either side of the carry into the minor part. The build is printed
    // without leading zeros.
    const std::pair<uint32_t, const char*> rows[] = {
        {0, "0.00.0"},          {99999, "0.00.99999"},        {131003004, "13.10.3004"},
        {130503004, "13.05.3004"}, {4294967295u, "429.49.67295"}, {100000, "0.01.0"},
    };
    for (auto [v, text] : rows)
        EXPECT_EQ(version_to_string(v), text) << v;
    EXPECT_EQ(product_version_text(), "13.10.3004");
    EXPECT_EQ(product_version, 131003004u);
}

TEST(connection_to_string, both_endpoints_in_order)
{
    connection_endpoint_pair v4;
    v4.first_address = cl::dual_ip_adr::from(cl::ip_adr{{10, 0, 0, 1}});
    v4.second_address = cl::dual_ip_adr::from(cl::ip_adr{{192, 168, 1, 2}});
    v4.first_port = 80;
    v4.second_port = 65535;
    EXPECT_EQ(connection_to_string(v4), "10.0.0.1:80 to 192.168.1.2:65535");

    connection_endpoint_pair v6;
    // The run of zero groups shrinks to "::" and no brackets are set, so the port is what follows
    // the last colon.
    v6.first_address = cl::dual_ip_adr::from(cl::ipv6_adr::from_groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}));
    v6.second_address = cl::dual_ip_adr::from(cl::ipv6_adr::from_groups({0, 0, 0, 0, 0, 0, 0, 1}));
    // The second port is left unset and is expected to print as 0.
    v6.first_port = 443;
    EXPECT_EQ(connection_to_string(v6), "2001:db8::1:443 to ::1:0");
}

}  // namespace
