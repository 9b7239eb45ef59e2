// kez_process_test.cpp: the kez program itself, started as a process in a
// test machine root: its output streams and exit codes with and without a
// control device, and the command text it rebuilds from its words.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "platform/machine/test_root.h"

extern char** environ;

namespace {

struct outcome {
    int exit_code = -1;
    std::string out, err;
};

// Runs build/bin/kez with the words and collects both streams until it ends.
outcome run_kez(const std::vector<std::string>& words)
{
    std::vector<char*> argv;
    std::string program = KEZ_PROGRAM;
    argv.push_back(program.data());
    std::vector<std::string> copy = words;
    for (auto& w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);

    outcome o;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* into[2] = {&o.out, &o.err};
    int open_streams = 2;
    while (open_streams > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

TEST(kez_process, without_the_driver_host_it_fails_on_stderr)
{
    machine::test_root root;
    const outcome o = run_kez({"help"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Unable to open device 'KORVALUNE$D'.\n");
}

TEST(kez_process, replies_reach_stdout_and_errors_stderr)
{
    machine::test_root root;
    drvcall_test::fake_control_device dev;
    dev.on_text = [](std::u16string_view command) {
        if (command == u"gset latency")
            return drvcall_test::text_answer(u"latency = 2\n");
        if (command == u"echo \"a b\" \"\"")
            return drvcall_test::text_answer(u"quoted\n");
        drvcall_test::answer a;
        a.status = nt::status::not_supported;
        return a;
    };
    struct row {
        std::vector<std::string> words;
        int exit_code;
        std::string out, err;
    };
    const row rows[] = {
        {{"gset", "latency"}, 0, "latency = 2\n", ""},
        {{"echo", "a b", ""}, 0, "quoted\n", ""},
        {{"frob"}, 1, "",
         "string_ioctl_command(frob) returned error 50, ret=0, maxsz=1048576\n"
         "Device does not support commands.\n"},
        {{"-service"}, 1, "", "kez: this mode needs velkond, which is not available in this build yet.\n"},
    };
    for (const row& r : rows) {
        const outcome o = run_kez(r.words);
        EXPECT_EQ(o.exit_code, r.exit_code) << r.words[0];
        EXPECT_EQ(o.out, r.out) << r.words[0];
        EXPECT_EQ(o.err, r.err) << r.words[0];
    }
}

}  // namespace
