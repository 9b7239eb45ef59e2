// tracert_netns_test.cpp: a trace through a router: a thread of its own moves
// into a fresh network namespace, links it to a router namespace and a far
// end namespace behind it (all made here and removed after), and traces the
// far end: the router's hop answers "time exceeded", the far end ends the
// trace. Skipped where namespaces cannot be made.
#include "dll/web/tracert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/machine/test_root.h"

namespace {

struct hop_view {
    int cnt = -1, state = -1;
};

hop_view hop(const std::string& json, int ttl)
{
    const std::regex pattern("\\{\"ttl\":" + std::to_string(ttl) +
                             ",\"last_send\":[0-9]+,\"last_rtt\":[0-9]+,\"cnt\":([0-9]+),.*?\"state\":([0-9]+)\\}");
    std::smatch m;
    if (!std::regex_search(json, m, pattern)) return {};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST(tracert_netns, the_router_answers_and_the_far_end_ends_the_trace)
{
    machine::test_root root;
    const std::string id = std::to_string(::getpid());
    const std::string router = "kvw-r" + id, far = "kvw-f" + id;
    std::string skip, last;
    hop_view first, second;
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = "no network namespace";
            return;
        }
        const bool made =
            run("ip link set lo up") && run("ip netns add " + router) && run("ip netns add " + far) &&
            run("ip link add kvwa0 type veth peer name kvwa1") && run("ip link set kvwa1 netns " + router) &&
            run("ip netns exec " + router + " ip link add kvwb0 type veth peer name kvwb1") &&
            run("ip netns exec " + router + " ip link set kvwb1 netns " + far) &&
            run("ip addr add 10.201.0.1/24 dev kvwa0") && run("ip link set kvwa0 up") &&
            run("ip route add 10.201.1.0/24 via 10.201.0.2") &&
            run("ip netns exec " + router + " sh -c 'ip addr add 10.201.0.2/24 dev kvwa1 && ip link set kvwa1 up && "
                "ip addr add 10.201.1.1/24 dev kvwb0 && ip link set kvwb0 up && ip link set lo up && "
                "sysctl -qw net.ipv4.ip_forward=1'") &&
            run("ip netns exec " + far + " sh -c 'ip addr add 10.201.1.2/24 dev kvwb1 && ip link set kvwb1 up && "
                "ip link set lo up && ip route add default via 10.201.1.1'");
        if (made) {
            web::upd_tracert engine;
            engine.request("10.201.1.2", 1500, false);
            // A probe each 100 ms; bounded wait for the router's third answer
            // and the far end's final one.
            for (int i = 0; i < 300; ++i) {
                last = engine.request("10.201.1.2", 1500, false);
                first = hop(last, 1);
                second = hop(last, 2);
                if (first.cnt >= 3 && second.state == 3) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        } else {
            skip = "the namespaces could not be made";
        }
        run("ip netns del " + router);
        run("ip netns del " + far);
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_GE(first.cnt, 3) << last;
    EXPECT_EQ(second.state, 3) << last;
    EXPECT_EQ(second.cnt, 0) << last;
}
