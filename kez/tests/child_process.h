// child_process.h: a program of the build run as a child process to its
// end, both output streams collected, for the tests of kez as a program.
#pragma once

#include <string>
#include <vector>

namespace kez_test {

struct outcome {
    int exit_code = -1;   // -1 when it did not end normally
    std::string out, err;
};

// Runs the program with the words (the machine root is inherited through
// KORVALUNE_ROOT) and waits for its end.
outcome run_program(const std::string& program, const std::vector<std::string>& words);

}  // namespace kez_test
