// nthost_process.h: nthost as a child process for one test: started on the
// test's machine root (the child inherits KORVALUNE_ROOT), its standard
// output read line by line until an expected line comes or a time limit
// passes, stopped with a signal and waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace nthost_test {

class nthost_process {
public:
    // Starts nthost with the arguments; its standard error goes to the
    // test's own (the debugger output), its standard output to a pipe.
    explicit nthost_process(const std::vector<std::string>& arguments)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv{const_cast<char*>(NTHOST_PROGRAM)};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, NTHOST_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
    }
    ~nthost_process()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }
    nthost_process(const nthost_process&) = delete;
    nthost_process& operator=(const nthost_process&) = delete;

    // Reads until a line starting with prefix has come (true, the line in
    // `line`), the output ended or the limit passed (false).
    bool wait_for_line(const std::string& prefix, std::string* line = nullptr,
                       std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t start = 0, end;
            while ((end = output.find('\n', start)) != std::string::npos) {
                std::string l = output.substr(start, end - start);
                start = end + 1;
                if (l.rfind(prefix, 0) == 0 && start > consumed) {
                    consumed = start;
                    if (line)
                        *line = l;
                    return true;
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(int(left.count())))
                return false;
        }
    }

    // Sends the signal and waits for the end (the rest of the output is
    // read first): the exit status, or -1 when it did not end normally.
    int stop(int signal_number = SIGTERM)
    {
        ::kill(pid, signal_number);
        return wait_for_end();
    }
    int wait_for_end()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!read_some(int(left.count())))
                break;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& all_output() const { return output; }
    pid_t process_id() const { return pid; }

private:
    // False at the end of the output or when nothing came in time.
    bool read_some(int timeout_ms)
    {
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buffer[4096];
        ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output.append(buffer, size_t(n));
        return true;
    }

    pid_t pid = -1;
    int out = -1;
    std::string output;
    size_t consumed = 0;
};

}  // namespace nthost_test
