// xvfb_server.h: an Xvfb of a test suite's own on a free display, for the
// suites that run windows on a real X server.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace window_test {

// An Xvfb on the first free display from a number of this process on; it
// ends with the suite, and with the test process if that dies first.
class xvfb_server {
public:
    bool start()
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
        for (int attempt = 0; attempt < 30; ++attempt) {
            const int number = 100 + (getpid() + attempt * 7) % 800;
            if (try_display(number)) {
                display = ":" + std::to_string(number);
                return true;
            }
        }
        return false;
    }
    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~xvfb_server() { stop(); }

    std::string display;

private:
    // Xvfb writes the display number to -displayfd once it takes
    // connections; end of file without it means the display was taken.
    bool try_display(int number)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const int fd = dup(ready[1]);   // without close-on-exec
            const std::string name = ":" + std::to_string(number), fd_text = std::to_string(fd);
            execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-screen", "0", "1920x1080x24",
                  "-displayfd", fd_text.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        if (child < 0) {
            close(ready[0]);
            return false;
        }
        char text[16] = {};
        ssize_t n = 0;
        while (n >= 0 && n < ssize_t(sizeof text - 1)) {
            const ssize_t r = read(ready[0], text + n, sizeof text - 1 - size_t(n));
            if (r <= 0) break;
            n += r;
            if (std::strchr(text, '\n')) break;
        }
        close(ready[0]);
        if (std::atoi(text) == number && std::strchr(text, '\n')) {
            pid = child;
            return true;
        }
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return false;
    }

    pid_t pid = -1;
};

}  // namespace window_test
