// nthost_child.h: nthost serving the driver module for a benchmark: a fresh
// machine root with the product's folders that run_install writes, nthost
// started on it with the module, the memory it holds, and its stop on
// SIGTERM at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "driver/module/tests/nthost_process.h"
#include "platform/machine/test_root.h"

namespace bench_kez {

// Runs run_install in the machine root: the install folder's host path, or
// "" when it failed.
inline std::string write_product_folders()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(RUN_INSTALL_PROGRAM), nullptr};
    pid_t pid = -1;
    const bool started = posix_spawn(&pid, RUN_INSTALL_PROGRAM, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; started && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    if (!started || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

struct nthost_child {
    machine::test_root root;
    std::unique_ptr<nthost_test::nthost_process> host;
    bool ready = false;

    nthost_child()
    {
        if (write_product_folders().empty())
            return;
        host = std::make_unique<nthost_test::nthost_process>(std::vector<std::string>{"--module", DRIVER_MODULE});
        ready = host->wait_for_line("nthost: ready");
    }
    ~nthost_child()
    {
        if (host)
            host->stop(SIGTERM);
    }

    // Resident memory of nthost now, in KiB (0 when it cannot be read).
    uint64_t resident_kib() const
    {
        if (!host)
            return 0;
        std::ifstream status("/proc/" + std::to_string(host->process_id()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoull(line.substr(6));
        return 0;
    }
};

}  // namespace bench_kez
