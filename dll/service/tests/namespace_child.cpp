// namespace_child.cpp: a test program's child in a new network namespace.
#include "dll/service/tests/namespace_child.h"

#include <unistd.h>

#include <cstdlib>

namespace namespace_child {

namespace {

bool quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::string why_not()
{
    // The last probe really makes a namespace, since root in a container may still be refused one.
    if (::geteuid() != 0 || !quiet("command -v ip") || !quiet("command -v unshare") || !quiet("unshare --net true"))
        return "no network namespace can be made here (root, iproute2 and unshare needed)";
    return {};
}

int run(const std::string& environment_variable, const std::string& gtest_filter)
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    // readlink adds no terminator; the size passed to it kept one byte free for this.
    self[n] = 0;
    const std::string command =
        environment_variable + "=1 unshare --net -- '" + self + "' --gtest_filter=" + gtest_filter;
    // The status is saved in s before cat and rm replace it. std::system returns a wait status, so
    // exit code 1 comes back as 256 on Linux; only 0 means passed.
    return std::system((command + " > /tmp/kv-netns-child.$$.log 2>&1; s=$?; "
                                  "cat /tmp/kv-netns-child.$$.log >&2; rm -f /tmp/kv-netns-child.$$.log; exit $s")
                           .c_str());
}

}  // namespace namespace_child
