// driver_install.h: the product's folders written on the test's machine root
// as scripts/run writes them (run_install), and the arguments that start
// nthost with the module of this build, as scripts/run starts it. The test
// target defines RUN_INSTALL_PROGRAM and DRIVER_MODULE.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kez/tests/child_process.h"

namespace kez_test {

// Success, or a failure saying what went wrong.
inline testing::AssertionResult write_product_folders()
{
    const outcome written = run_program(RUN_INSTALL_PROGRAM, {});
    if (written.exit_code != 0)
        return testing::AssertionFailure() << "run_install ended with " << written.exit_code << ": " << written.err;
    return testing::AssertionSuccess();
}

inline std::vector<std::string> nthost_with_module()
{
    return {"--module", DRIVER_MODULE};
}

}  // namespace kez_test
