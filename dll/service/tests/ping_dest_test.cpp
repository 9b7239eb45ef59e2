// ping_dest_test.cpp: the ping destinations taken from [Param] of
// global.ini: every key that begins with "ping_dest" in any letter case, in
// file order, each address once, and the maker's host (in the reserved
// domain "invalid": it never resolves, so no name server is asked) adds
// nothing. Literal addresses only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/ini/cached_ini.h"
#include "common/net/net_socket.h"
#include "dll/service/ping_dest.h"
#include "platform/machine/test_root.h"

namespace {

cl::dual_ip_adr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return cl::dual_ip_adr::from(cl::ip_adr{{a, b, c, d}}); }

cl::dual_ip_adr v6_doc(uint8_t last)
{
    cl::ipv6_adr a{};
    a.b = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    return cl::dual_ip_adr::from(a);
}

TEST(ping_dest, keys_of_param_in_file_order_each_address_once)
{
    ASSERT_TRUE(cl::winsock_init());
    machine::test_root root;
    const std::filesystem::path dir = root.path() / "c/data";
    std::filesystem::create_directories(dir);
    struct row {
        std::string ini;
        std::vector<cl::dual_ip_adr> list;
    };
    const row rows[] = {
        // One literal address; the maker's host adds no other family.
        {"[Param]\r\nping_dest=192.0.2.1\r\n", {v4(192, 0, 2, 1)}},
        // Two keys with the same address: one entry.
        {"[Param]\r\nping_dest=192.0.2.1\r\nPING_DEST2=192.0.2.1\r\n", {v4(192, 0, 2, 1)}},
        // Suffixed keys in any case count, in file order; other keys and comments do not.
        {"[param]\r\nping_dest_v6=2001:db8::1\r\n;ping_dest=192.0.2.8\r\nping=192.0.2.9\r\n"
         "Ping_Destination=192.0.2.7\r\n",
         {v6_doc(1), v4(192, 0, 2, 7)}},
        // Values that resolve in neither family add nothing.
        {"[Param]\r\nping_dest=no-such.invalid\r\nping_dest2=\r\n", {}},
        // No [Param]: only the maker's host, which resolves to nothing here.
        {"[other]\r\nping_dest=192.0.2.1\r\n", {}},
    };
    for (const row& r : rows) {
        std::ofstream(dir / "global.ini", std::ios::trunc) << r.ini;
        cl::cached_ini ini;
        ini.set_file(u"C:\\data\\global.ini", true);
        EXPECT_EQ(velkond::choose_ping_dest(ini), r.list) << r.ini;
        ini.close();
    }
}

}  // namespace
