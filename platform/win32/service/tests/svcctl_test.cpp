// svcctl_test.cpp: the service command as scripts and users run it: what
// query prints, a root it only looks for, and a user without rights told
// "access denied" by the open or by the service's socket, never that the
// running service is not active.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/win32/service/service.h"

// Runs the svcctl program as a child process and compares its exit code, output and error text
// with fixed expectations. The fixture registers TestSvc through its own full-rights handles, and
// the tests use these to start the service and read its state independently of the command under
// test. For a run as another user the order matters: can_change_user() first, then start(), then
// open_to_others(), whose returned copy of the program goes to as_nobody().
extern char** environ;

namespace {

// The code stays -1 when a pipe or the spawn fails or a signal ends the child, so it matches no
// exit code that a test expects.
struct outcome {
    int code = -1;
    std::string out, err;
};

// Runs a program to its end with extra environment entries; its output and
// errors read apart. A minute without a byte or an end fails the run.
outcome run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_env = {})
{
    outcome r;
    int out_fds[2], err_fds[2];
    // Close-on-exec drops the original pipe ends in the child; the dup2 copies made as its output
    // and error lack the flag and stay open.
    if (::pipe2(out_fds, O_CLOEXEC) != 0 || ::pipe2(err_fds, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
    std::vector<char*> argv, envp;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Extra entries come first, and an inherited entry of the same name is left out, so the child
    // never sees two values for one overridden variable.
    std::vector<std::string> env(extra_env);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The compared part includes the equals sign: "KORVALUNE_ROOT=/a" replaces an inherited
        // "KORVALUNE_ROOT=/b" but not a longer name that merely begins the same way.
        for (const std::string& x : extra_env)
            replaced = replaced || entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
        if (!replaced)
            env.push_back(entry);
    }
    // Pointers are taken once env has stopped growing, because a later push_back could move the
    // strings and leave them dangling.
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first argument must be a path to the program.
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_fds[1]);
    ::close(err_fds[1]);
    // Both pipes are watched together, so a child that fills one while the other is silent cannot
    // block. Their end is seen because the parent has just closed its write ends.
    pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open = 2;
    while (spawned && open > 0 && ::poll(fds, 2, 60000) > 0) {
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may raise only POLLHUP, so every event leads to a read, which then
            // returns 0.
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, size_t(n));
            } else {
                // poll skips a negative descriptor; the real one is still in out_fds or err_fds
                // and is closed after the loop.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    ::close(out_fds[0]);
    ::close(err_fds[0]);
    int status = 0;
    if (spawned && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.code = WEXITSTATUS(status);
    return r;
}

// Turns each byte into one UTF-16 unit, which is right for ASCII text only.
std::u16string to_wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The test service registered on a root of its own, started, and stopped
// at the end.
struct svcctl_fixture : ::testing::Test {
    // Declared first, so that it exists before the manager is opened and is destroyed after the
    // destructor has closed the handles.
    machine::test_root root;
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    win::sc_handle service = nullptr;

    void SetUp() override
    {
        ASSERT_NE(manager, nullptr);
        // The quotes keep a program path with spaces together as one word of the command line.
        const std::string line = "\"" + std::string(TEST_SERVICE) + "\"";
        service = win::create_service_w(manager, u"TestSvc", nullptr, win::service_all_access,
                                        win::service_win32_own_process, win::service_demand_start,
                                        win::service_error_normal, to_wide(line).c_str());
        ASSERT_NE(service, nullptr);
    }
    ~svcctl_fixture() override
    {
        // The result of the stop is ignored, as a test may never have started the service; the
        // wait then finds it stopped at once.
        if (service) {
            win::service_status st;
            win::control_service(service, win::service_control_stop, &st);
            wait_state(win::service_stopped);
            win::close_service_handle(service);
        }
        win::close_service_handle(manager);
    }
    bool wait_state(uint32_t state)
    {
        // 3000 rounds of 10 ms give about 30 seconds; a failed query ends the wait early.
        for (int i = 0; i < 3000; ++i) {
            win::service_status st;
            if (!win::query_service_status(service, &st))
                return false;
            if (st.current_state == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void start()
    {
        // A successful start does not yet mean that the service has reported running, hence the
        // wait that follows.
        ASSERT_TRUE(win::start_service_w(service, 0, nullptr)) << win::get_last_error();
        ASSERT_TRUE(wait_state(win::service_running));
    }
    uint32_t state()
    {
        win::service_status st;
        // 0 stands for a failed query and equals none of the states, which run from 1 to 7.
        return win::query_service_status(service, &st) ? st.current_state : 0;
    }
    // The root and the command opened to every user, as a machine's files
    // are: the build may lie in a folder that another user cannot enter.
    std::string open_to_others()
    {
        using std::filesystem::perms;
        const perms open = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                           perms::others_exec;
        // Only folders that exist now are opened, and files keep their modes, so the service is
        // started before this call.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path()))
            if (entry.is_directory())
                std::filesystem::permissions(entry.path(), open);
        // The walk does not yield the root folder itself.
        std::filesystem::permissions(root.path(), open);
        const std::filesystem::path program = root.path() / "svcctl";
        // copy_file throws if the target exists, so this can be called once per root.
        std::filesystem::copy_file(SVCCTL_PROGRAM, program);
        std::filesystem::permissions(program, open);
        return program.string();
    }
    // The command as the unprivileged user "nobody".
    outcome as_nobody(const std::string& program, const std::vector<std::string>& words)
    {
        // Clearing the groups matters as much as the two ids: otherwise the command would keep the
        // supplementary groups of root.
        std::vector<std::string> line = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         program};
        line.insert(line.end(), words.begin(), words.end());
        // Affects AddressSanitizer builds, where a leak report at exit could replace the exit code
        // under test.
        return run(line, {"ASAN_OPTIONS=detect_leaks=0"});
    }
};

bool can_change_user() { return ::geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"); }

TEST_F(svcctl_fixture, query_prints_the_numbers_then_their_meaning)
{
    outcome q = run({SVCCTL_PROGRAM, "query", "TestSvc"});
    EXPECT_EQ(q.code, 0) << q.err;
    // State 1 picks the first name, "stopped"; after the start, state 4 picks the fourth,
    // "running".
    EXPECT_EQ(q.out, "1 0 (stopped; exit code 0: The operation completed successfully.)\n");
    start();
    q = run({SVCCTL_PROGRAM, "query", "TestSvc"});
    EXPECT_EQ(q.out, "4 0 (running; exit code 0: The operation completed successfully.)\n");
    // A service that is not there: the error's number and its text.
    q = run({SVCCTL_PROGRAM, "query", "NoSuchSvc"});
    EXPECT_EQ(q.code, 1);
    // Searched for rather than compared whole, because the command adds a second line naming the
    // machine root.
    EXPECT_NE(q.err.find("svcctl: OpenService failed, error 1060: The service does not exist as an installed "
                         "service.\n"),
              std::string::npos)
        << q.err;
}

TEST_F(svcctl_fixture, it_only_looks_for_a_machine_root)
{
    const std::filesystem::path empty = root.path() / "empty";
    std::filesystem::create_directory(empty);
    const std::filesystem::path missing = root.path() / "missing";
    // One root exists without a machine and the other does not exist; both are refused before the
    // verb is looked at, so the message is the same for all four.
    for (const std::filesystem::path& other : {empty, missing}) {
        for (const char* verb : {"query", "stop", "start", "delete"}) {
            const outcome r = run({SVCCTL_PROGRAM, verb, "TestSvc"}, {"KORVALUNE_ROOT=" + other.string()});
            EXPECT_EQ(r.code, 1) << other << " " << verb;
            EXPECT_NE(r.err.find("svcctl: looked in the machine root " + other.string() +
                                 " (KORVALUNE_ROOT), which holds no machine\n"),
                      std::string::npos)
                << r.err;
        }
        // Create needs a command line as well, so it runs outside the loop.
        const outcome c = run({SVCCTL_PROGRAM, "create", "TestSvc", "/bin/true"},
                              {"KORVALUNE_ROOT=" + other.string()});
        EXPECT_EQ(c.code, 1);
    }
    // After five verbs on each root, nothing may have been created in either place.
    EXPECT_TRUE(std::filesystem::is_empty(empty));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// A standard user may look at the service, never change it: each refusal
// comes at the open, with access denied, and the service runs on.
TEST_F(svcctl_fixture, a_user_without_rights_is_refused_at_the_open)
{
    if (!can_change_user())
        GTEST_SKIP() << "needs root and setpriv to run the command as another user";
    start();
    const std::string program = open_to_others();
    struct row {
        std::vector<std::string> words;
        int code;
        std::string said;
    };
    // Create fails one step earlier than the others because it asks the manager for the right to
    // create, while they ask it only to connect. Control 13 lies outside 128 to 255 and so asks
    // for full access to the service. An empty text leaves the errors unchecked.
    const row rows[] = {
        {{"stop", "TestSvc", "5"}, 1, "svcctl: OpenService failed, error 5: Access is denied.\n"},
        {{"start", "TestSvc"}, 1, "svcctl: OpenService failed, error 5: Access is denied.\n"},
        {{"delete", "TestSvc"}, 1, "svcctl: OpenService failed, error 5: Access is denied.\n"},
        {{"control", "TestSvc", "13", "4"}, 1, "svcctl: OpenService failed, error 5: Access is denied.\n"},
        {{"create", "OtherSvc", "/bin/true"}, 1, "svcctl: OpenSCManager failed, error 5: Access is denied.\n"},
        {{"query", "TestSvc"}, 0, ""},
    };
    for (const row& r : rows) {
        const outcome o = as_nobody(program, r.words);
        EXPECT_EQ(o.code, r.code) << r.words[0] << ": " << o.err;
        if (!r.said.empty())
            EXPECT_NE(o.err.find(r.said), std::string::npos) << r.words[0] << ": " << o.err;
    }
    // The rows check no standard output, so the query runs once more for its text.
    EXPECT_EQ(as_nobody(program, {"query", "TestSvc"}).out,
              "4 0 (running; exit code 0: The operation completed successfully.)\n");
    EXPECT_EQ(state(), win::service_running);
}

// A user that owns the machine root has every right there, but the running
// service's socket (root's) still refuses it: access denied, not "not active".
TEST_F(svcctl_fixture, a_socket_that_refuses_the_user_is_access_denied)
{
    if (!can_change_user())
        GTEST_SKIP() << "needs root and setpriv to run the command as another user";
    start();
    const std::string program = open_to_others();
    // Only the root folder changes owner, not its contents.
    ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
    const outcome o = as_nobody(program, {"stop", "TestSvc", "5"});
    EXPECT_EQ(o.code, 1);
    // Naming ControlService shows that the open succeeded and the refusal came afterwards.
    EXPECT_NE(o.err.find("svcctl: ControlService failed, error 5: Access is denied.\n"), std::string::npos) << o.err;
    EXPECT_EQ(state(), win::service_running);
    // The checks above do not end the test when they fail, so ownership is still restored before
    // the fixture stops the service.
    ASSERT_EQ(::chown(root.path().c_str(), 0, 0), 0);
}

}  // namespace
