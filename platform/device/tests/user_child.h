// user_child.h: a process of another user for the tests of a device's
// server: forked, moved into the devices' folder of the machine root while
// still root (the folders above need not be open to that user), then run as
// that user; it reports to the test through a pipe and ends once the test
// releases it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace device_test {

class user_child {
public:
    // work(child, report_fd, release_fd) runs in the child as user `uid`,
    // in the folder of the device socket `socket`, which it reaches by its
    // file name (child.connect_here()); the child then waits until it is
    // released.
    template <class Work>
    user_child(const std::filesystem::path& socket, uint32_t uid, Work work)
    {
        int report[2], release[2];
        EXPECT_EQ(pipe2(report, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(release, O_CLOEXEC), 0);
        const std::string folder = socket.parent_path().string();
        name = socket.filename().string();
        pid = fork();
        if (pid == 0) {
            ::close(report[0]);
            ::close(release[1]);
            if (chdir(folder.c_str()) != 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)
                _exit(3);
            work(*this, report[1], release[0]);
            char byte;
            (void)!read(release[0], &byte, 1);
            _exit(0);
        }
        ::close(report[1]);
        ::close(release[0]);
        report_fd = report[0];
        release_fd = release[1];
    }
    // A child forked later holds this one's release end too: release the
    // children in the reverse order of their start.
    ~user_child() { release(); }
    user_child(const user_child&) = delete;
    user_child& operator=(const user_child&) = delete;

    // Lets the child end and waits for it; it must end well.
    void release()
    {
        if (release_fd < 0)
            return;
        ::close(std::exchange(release_fd, -1));
        ::close(std::exchange(report_fd, -1));
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // n bytes of the child's report; false when none came within a minute.
    bool read_report(void* to, size_t n)
    {
        pollfd p{report_fd, POLLIN, 0};
        return poll(&p, 1, 60'000) == 1 && read(report_fd, to, n) == ssize_t(n);
    }
    pid_t process_id() const { return pid; }

    // In the child: a connection to the device socket by its file name (the
    // child stands in its folder), or -1.
    int connect_here() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.c_str(), name.size() + 1);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

private:
    std::string name;
    pid_t pid = -1;
    int report_fd = -1, release_fd = -1;
};

}  // namespace device_test
