// piped_child.h: a program as a child process for a test, its standard
// output on a pipe that the test reads into a string, killed and waited for
// when the test lets go of it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace host_test {

class piped_child {
public:
    // arguments[0] is the program's path. The environment (the machine root
    // in KORVALUNE_ROOT) is this process's; so is standard error, unless
    // with_errors joins it to the output read.
    explicit piped_child(const std::vector<std::string>& arguments, bool with_errors = false)
    {
        int fds[2];
        if (arguments.empty() || pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (with_errors)
            posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The hosts the tests start run on a 1 ms clock tick (unless the
        // test's environment names one): the driver's clock calibration
        // counts ticks, and on 15.625 ms ticks it takes 3 s of every start.
        std::vector<char*> env;
        bool tick_named = false;
        for (char** e = environ; *e; ++e) {
            env.push_back(*e);
            tick_named = tick_named || std::string_view(*e).starts_with("KORVALUNE_TIME_INCREMENT=");
        }
        static char fast_tick[] = "KORVALUNE_TIME_INCREMENT=10000";
        if (!tick_named)
            env.push_back(fast_tick);
        // A host started below this test stops when the test's process ends,
        // also when it is killed before it could stop the host.
        const std::string watch = "KORVALUNE_HOST_WATCH_PID=" + std::to_string(::getpid());
        env.push_back(const_cast<char*>(watch.c_str()));
        env.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
    }
    ~piped_child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }
    piped_child(const piped_child&) = delete;
    piped_child& operator=(const piped_child&) = delete;

    // Appends what came within the time to `output`: false at the end of the
    // output or when nothing came in time.
    bool read_some(int timeout_ms)
    {
        if (out < 0)
            return false;
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        output.append(buffer, size_t(n));
        return true;
    }
    // Reads until the output ends (every process that holds the pipe closed
    // it): true then, false when the bound passed first. A quiet spell of
    // any length within the bound does not end it: on a busy machine a child
    // may print nothing for seconds before its last lines.
    bool read_to_end(int seconds = 600)
    {
        if (out < 0)
            return true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out, POLLIN, 0};
            const int ready = poll(&p, 1, int(std::min<int64_t>(left.count(), 60000)));
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n == 0)
                return true;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return false;
            }
            output.append(buffer, size_t(n));
        }
    }
    // Waits for the process's end: its exit status, or -1 when it did not
    // end normally (or never started).
    int reap()
    {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void signal(int signal_number)
    {
        if (pid > 0)
            ::kill(pid, signal_number);
    }
    pid_t process_id() const { return pid; }

    std::string output;

private:
    pid_t pid = -1;
    int out = -1;
};

}  // namespace host_test
