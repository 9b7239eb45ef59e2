// driver_install.h: the product's folders written on the test's machine root
// as setup registers them, and the arguments that start nthost with the
// module of this build, as scripts/run starts it. The test target defines
// DRIVER_MODULE.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/module/tests/product_folders.h"

namespace kez_test {

// Success, or a failure saying what went wrong.
inline testing::AssertionResult write_product_folders()
{
    if (nthost_test::write_product_folders().empty())
        return testing::AssertionFailure() << "the product's folders could not be written into the machine root";
    return testing::AssertionSuccess();
}

inline std::vector<std::string> nthost_with_module()
{
    return {"--module", DRIVER_MODULE};
}

}  // namespace kez_test
