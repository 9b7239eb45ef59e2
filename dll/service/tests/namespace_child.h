// namespace_child.h: runs one test of this test program again inside a new
// network namespace (root, iproute2 and unshare needed), so that every
// thread of the child, the timers' included, sees only the namespace's
// interfaces; the namespace ends with the child.
#pragma once

#include <string>

namespace namespace_child {

// Empty when a namespace can be made here, else why not (the test skips).
std::string why_not();
// Runs the test named by the filter in a child under "unshare --net" with
// the environment variable set to 1; its output goes to standard error.
// The child's exit status (0: passed).
int run(const std::string& environment_variable, const std::string& gtest_filter);

}  // namespace namespace_child
