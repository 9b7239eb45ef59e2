// tap_test_network.h: what the tap backend's tests share: a network
// namespace of the test's own with a TAP device and a veth pair, and a
// bounded wait for a condition.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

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
