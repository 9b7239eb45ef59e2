// net_test_util.h: helpers of the socket and route tests: capturing a trace
// list, and running a check inside a network namespace of its own.
#pragma once

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <sched.h>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"

namespace net_test {

// Collects what a trace list receives while it lives.
class trace_capture {
public:
    explicit trace_capture(cl::tracer* list) : list(list) { cl::tracer_add(list, &sink); }
    ~trace_capture() { cl::tracer_remove(list, &sink); }
    std::string text;

private:
    cl::tracer* list;
    cl::string_trace sink{&text};
};

// Runs the body on a thread that has left for a new network namespace
// (only loopback, brought up); false when no namespace can be made here.
// Commands that the body runs with std::system inherit the namespace.
inline bool in_own_network(const std::function<void()>& body)
{
    bool entered = false;
    std::thread t([&] {
        if (::unshare(CLONE_NEWNET) != 0)
            return;
        if (std::system("ip link set lo up") != 0)
            return;
        entered = true;
        body();
    });
    t.join();
    return entered;
}

}  // namespace net_test
