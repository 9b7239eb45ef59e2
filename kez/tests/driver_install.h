// driver_install.h: the driver registered on the test's machine root as
// scripts/run registers it (run_install), with the module of this build
// linked at the image path that the service key names. The test target
// defines RUN_INSTALL_PROGRAM and DRIVER_MODULE.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "kez/tests/child_process.h"

namespace kez_test {

// Success, or a failure saying which step went wrong.
inline testing::AssertionResult install_driver()
{
    const outcome installed = run_program(RUN_INSTALL_PROGRAM, {});
    if (installed.exit_code != 0)
        return testing::AssertionFailure() << "run_install ended with " << installed.exit_code << ": "
                                           << installed.err;
    // Its output is the module's host file and a line end.
    if (installed.out.empty())
        return testing::AssertionFailure() << "run_install named no module file";
    const std::filesystem::path module_file = installed.out.substr(0, installed.out.size() - 1);
    std::error_code error;
    std::filesystem::create_directories(module_file.parent_path(), error);
    if (!error)
        std::filesystem::create_symlink(DRIVER_MODULE, module_file, error);
    if (error)
        return testing::AssertionFailure() << "cannot link the module at " << module_file << ": " << error.message();
    return testing::AssertionSuccess();
}

}  // namespace kez_test
