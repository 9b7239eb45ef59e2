// routing_namespace_test.cpp: the routing of the service core against a real
// network stack: in a network namespace of its own (a veth with
// 192.168.77.10/24, the router 192.168.77.1 with a known MAC among the
// neighbours) the driver gets one route record with the fields at their
// offsets, global.ini gets the [LAN_connections] key, a driver host that
// ends and starts again gets the record again, a connection set to 1
// and a route change send the empty table, without a restart; an interface
// named ";evil" keeps one encoded key through every check. Skips where
// no namespace can be made; the namespace ends with the child process.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "dll/service/service_globals.h"
#include "dll/service/service_start.h"
#include "dll/service/tests/namespace_child.h"
#include "platform/machine/test_root.h"

namespace {

constexpr const char* child_env = "KORVALUNE_ROUTING_NAMESPACE_CHILD";
constexpr uint32_t routes_code = 0x80002008;

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string file_text(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct route_requests {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> seen;
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }
    std::vector<uint8_t> last()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen.back();
    }
    // Waits (bounded) for more than n requests.
    bool wait_beyond(size_t n)
    {
        for (int i = 0; i < 3000 && count() <= n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count() > n;
    }
};

// The child's part: runs inside the new namespace.
TEST(routing_namespace_child, routes_reach_the_driver)
{
    if (!std::getenv(child_env))
        GTEST_SKIP() << "the child of routing_namespace.one_veth_one_router";
    ASSERT_TRUE(run("ip link set lo up"));
    ASSERT_TRUE(run("ip link add kvsvc0 type veth peer name kvsvc1"));
    ASSERT_TRUE(run("ip addr add 192.168.77.10/24 dev kvsvc0"));
    ASSERT_TRUE(run("ip link set kvsvc0 address 02:00:00:77:00:10"));
    ASSERT_TRUE(run("ip link set kvsvc0 up"));
    ASSERT_TRUE(run("ip link set kvsvc1 up"));
    ASSERT_TRUE(run("ip neigh replace 192.168.77.1 lladdr 02:00:00:77:00:01 dev kvsvc0 nud permanent"));
    ASSERT_TRUE(run("ip route add default via 192.168.77.1 dev kvsvc0"));
    // An interface whose name would read back as an ini comment: its key is
    // written once, encoded, and found again at every later check.
    ASSERT_TRUE(run("ip link add ';evil' type veth peer name kvsvc2"));
    ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev ';evil'"));
    ASSERT_TRUE(run("ip link set ';evil' up"));
    const uint32_t if_index = ::if_nametoindex("kvsvc0");

    machine::test_root root;
    const std::filesystem::path data = root.path() / "c/ProgramData/Tumo/korvalune";
    std::filesystem::create_directories(data);
    // Literal addresses of both families: no name lookup (the namespace has no name server).
    std::ofstream(data / "global.ini") << "[Param]\r\nping_dest=198.51.100.10\r\nping_dest_v6=2001:db8::10\r\n"
                                       // a wider subnet than the interface's, for this router
                                       "[subnet_override]\r\n02:00:00:77:00:01=255.255.0.0\r\n";

    route_requests routes;
    // The driver's host: a control device that keeps the route requests.
    auto start_host = [&routes] {
        auto device = std::make_unique<drvcall_test::fake_control_device>();
        device->on_text = [](std::u16string_view) { return drvcall_test::text_answer(u""); };
        device->on_request = [&routes](uint32_t code, std::span<const uint8_t> in) {
            drvcall_test::answer a;
            if (code == routes_code) {
                std::lock_guard<std::mutex> g(routes.lock);
                routes.seen.emplace_back(in.begin(), in.end());
            } else if (code != 0x8000200c) {
                a.status = nt::status::not_supported;
            }
            return a;
        };
        return device;
    };
    std::unique_ptr<drvcall_test::fake_control_device> device = start_host();
    ASSERT_TRUE(velkond::service_start());
    struct stop_at_end {
        ~stop_at_end() { velkond::service_stop(); }
    } stop;
    ASSERT_TRUE(routes.wait_beyond(0));
    std::vector<uint8_t> r = routes.last();
    ASSERT_EQ(r.size(), 1468u);
    auto u32 = [&r](size_t at) {
        uint32_t v;
        std::memcpy(&v, &r[at], 4);
        return v;
    };
    auto bytes = [&r](size_t at, size_t n) { return std::vector<uint8_t>(r.begin() + long(at), r.begin() + long(at + n)); };
    EXPECT_EQ(u32(0), 6u);                                                        // Ethernet
    EXPECT_EQ(u32(8), if_index);
    EXPECT_EQ(bytes(12, 4), (std::vector<uint8_t>{192, 168, 77, 1}));            // router
    EXPECT_EQ(bytes(16, 4), (std::vector<uint8_t>{192, 168, 77, 10}));           // own address
    EXPECT_EQ(bytes(20, 4), (std::vector<uint8_t>{192, 168, 0, 0}));             // network, overridden
    EXPECT_EQ(bytes(24, 4), (std::vector<uint8_t>{255, 255, 0, 0}));             // mask, overridden
    EXPECT_EQ(r[953], 1);                                                         // the override's mark
    EXPECT_EQ(bytes(28, 4), (std::vector<uint8_t>{198, 51, 100, 10}));           // ping destination
    EXPECT_EQ(bytes(84, 8), (std::vector<uint8_t>{192, 168, 77, 10, 0, 0, 0, 0})); // address list
    EXPECT_EQ(bytes(932, 6), (std::vector<uint8_t>{2, 0, 0, 0x77, 0, 1}));        // router MAC
    EXPECT_EQ(bytes(944, 6), (std::vector<uint8_t>{2, 0, 0, 0x77, 0, 0x10}));     // own MAC
    EXPECT_EQ(r[950], 0);   // IPv4
    EXPECT_EQ(r[951], 0);   // not WAN
    EXPECT_EQ(r[952], 1);   // accepted
    EXPECT_EQ(r[956], 'k'); // the connection name: the interface's description
    const std::string key = "kvsvc0 $#MAC 02:00:00:77:00:01, IP 192.168.77.1=0";

    for (int i = 0; i < 3000 && file_text(data / "global.ini").find(key) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string ini = file_text(data / "global.ini");
    EXPECT_NE(ini.find("[LAN_connections]"), std::string::npos) << ini;
    EXPECT_NE(ini.find(key), std::string::npos) << ini;

    // The driver's host ends and starts again: the service links again and
    // the new host gets the route record.
    device.reset();
    const size_t before_restart = routes.count();
    device = start_host();
    ASSERT_TRUE(routes.wait_beyond(before_restart));
    EXPECT_EQ(routes.last().size(), 1468u);

    // Not shaped, and a route change: the driver gets the empty table at once.
    std::string changed = ini;
    changed.replace(changed.find(key), key.size(), key.substr(0, key.size() - 1) + "1");
    std::ofstream(data / "global.ini", std::ios::trunc) << changed;
    const size_t before = routes.count();
    ASSERT_TRUE(run("ip route replace default via 192.168.77.1 dev kvsvc0 metric 5"));
    ASSERT_TRUE(routes.wait_beyond(before));
    for (int i = 0; i < 300 && !routes.last().empty(); ++i) {
        routes.wait_beyond(routes.count());
    }
    EXPECT_TRUE(routes.last().empty());
    // Several checks have run by now: one line for the ";evil" interface.
    velkond::globals().global_ini.flush();
    const std::string after = file_text(data / "global.ini");
    size_t evil = 0;
    for (size_t at = after.find("evil"); at != std::string::npos; at = after.find("evil", at + 1))
        ++evil;
    EXPECT_EQ(evil, 1u) << after;
    EXPECT_NE(after.find("\r\n%3Bevil=0\r\n"), std::string::npos) << after;
}

TEST(routing_namespace, one_veth_one_router)
{
    if (std::getenv(child_env))
        GTEST_SKIP() << "the child runs its own part only";
    const std::string why = namespace_child::why_not();
    if (!why.empty())
        GTEST_SKIP() << why;
    const int status = namespace_child::run(child_env, "routing_namespace_child.routes_reach_the_driver");
    EXPECT_EQ(status, 0) << "the child's output is above";
}

}  // namespace
