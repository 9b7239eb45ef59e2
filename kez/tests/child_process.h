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

// How the child runs: as another user (uid and gid, -1: this process's),
// with its standard output on a terminal of its own (raw mode, so the bytes
// arrive as written) instead of a pipe, with the given standard input.
struct run_options {
    int user = -1;
    bool terminal_out = false;
    std::string input;
    // Changes to the inherited environment: "NAME=value" sets, "NAME" removes.
    std::vector<std::string> environment;
    std::string folder;   // the working folder; empty: this process's
};

// The exit code of a child that could not take on the user of its options.
inline constexpr int cannot_change_user = 126;

// Runs the program with the words (the machine root is inherited through
// KORVALUNE_ROOT) and waits for its end. As another user it runs a copy of
// the program that every user can reach, wherever the build lies.
outcome run_program(const std::string& program, const std::vector<std::string>& words,
                    const run_options& options = {});

}  // namespace kez_test
