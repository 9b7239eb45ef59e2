// tap_test_network.h: what the tap backend's tests share: a network
// namespace of the test's own with a TAP device and a veth pair, the tap
// adapter over them (and a fixture with both), a sender of frames out of
// one of its interfaces, and a bounded wait for a condition.
#pragma once

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ndis/adapter.h"
#include "platform/ndis/tap.h"

namespace tap_test {

inline bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace of the test's own with a TAP device (kvtap, 10.77.0.1/24, a
// neighbour 10.77.0.2 that needs no resolving) and a veth pair (kvwire, the
// adapter's wire; kvpeer, where the test's frames come from); removed with
// everything in it when the test ends.
struct test_network {
    const std::string name = "kvtv" + std::to_string(::getpid());
    bool made = false;

    test_network()
    {
        if (::geteuid() != 0 || !std::filesystem::exists("/dev/net/tun") || !shell("ip netns add " + name))
            return;
        made = true;
        for (const char* step :
             {"tuntap add dev kvtap mode tap", "link add kvwire type veth peer name kvpeer", "link set lo up",
              "link set kvtap up", "link set kvwire up", "link set kvpeer up", "addr add 10.77.0.1/24 dev kvtap",
              "neigh replace 10.77.0.2 lladdr 02:00:00:00:77:02 dev kvtap nud permanent"})
            made = made && in(step);
    }
    ~test_network()
    {
        if (made || std::filesystem::exists("/run/netns/" + name))
            shell("ip netns del " + name);
    }
    // An ip command inside the namespace.
    bool in(const std::string& command) { return shell("ip -n " + name + " " + command); }
};

// A thread that works until it is stopped (or its work ends), joined when
// stopped or destroyed; the work is told of the stop through done.
class worker_thread {
public:
    template <class Work>
    explicit worker_thread(Work work) : worker([this, work] { work(done); })
    {
    }
    ~worker_thread() { stop(); }
    void stop()
    {
        done = true;
        if (worker.joinable())
            worker.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread worker;
};

// Moves the calling thread into the namespace; false when it cannot.
inline bool enter_namespace(const std::string& name)
{
    const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0)
        return false;
    const bool entered = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    return entered;
}

// The tap adapter (key 0009) of the network's TAP device and wire, its wire
// started; a null adapter, with the reason, where it cannot be had.
struct tap_adapter {
    ndis::tap_wire* wire = nullptr;
    std::unique_ptr<ndis::adapter> a;
    std::string why;

    explicit tap_adapter(const test_network& net)
    {
        ndis::adapter_description description;
        description.key_name = u"0009";
        std::unique_ptr<ndis::tap_wire> opened = ndis::open_tap_wire({"kvtap", "kvwire", net.name}, description, why);
        if (!opened)
            return;
        wire = opened.get();
        a = std::make_unique<ndis::adapter>(description, std::move(opened));
        if (!a->start_wire()) {
            why = "the tap adapter's wire did not start";
            a.reset();
        }
    }
};

// A test on the tap adapter of a network of its own; skipped where the
// network cannot be made.
class tap_adapter_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!net.made)
            GTEST_SKIP() << "no network namespace with a TAP device can be made here";
        tap.emplace(net);
        ASSERT_NE(tap->a, nullptr) << tap->why;
    }
    ndis::adapter& adapter() { return *tap->a; }
    ndis::tap_wire& wire() { return *tap->wire; }

    test_network net;
    std::optional<tap_adapter> tap;
};

// Sends frames out of an interface of the namespace through a packet socket,
// from the calling thread, which it moves into the namespace; sends nothing
// where it cannot.
class frame_sender {
public:
    frame_sender(const std::string& net, const char* interface)
    {
        if (!enter_namespace(net))
            return;
        fd = ::socket(AF_PACKET, SOCK_RAW, 0);
        to.sll_family = AF_PACKET;
        to.sll_ifindex = int(::if_nametoindex(interface));
        to.sll_halen = 6;
    }
    ~frame_sender()
    {
        if (fd >= 0)
            ::close(fd);
    }
    frame_sender(const frame_sender&) = delete;
    frame_sender& operator=(const frame_sender&) = delete;
    void send(const std::vector<uint8_t>& f)
    {
        if (fd >= 0)
            ::sendto(fd, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int fd = -1;
    sockaddr_ll to{};
};

template <class Condition>
bool within_a_minute(Condition done)
{
    // The deadline only ends a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tap_test
