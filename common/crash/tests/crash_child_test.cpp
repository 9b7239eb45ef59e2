// crash_child_test.cpp: crashes of a real program: the test program is
// started (fork and exec) in a test machine root, faults, and the tests read
// its dumps, report values, message boxes and what reached the loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/crash/tests/minidump_reader.h"
#include "common/http_client/tests/loopback_server.h"
#include "platform/machine/root.h"
#include "platform/machine/test_root.h"

namespace {

namespace fs = std::filesystem;
using dump_test::minidump;

// A TCP listener on 127.0.0.1 that keeps the first bytes of every
// connection: the crash upload must arrive as a TLS handshake.
class first_bytes_listener {
public:
    // The port in the address stays zero, so the system picks a free one and getsockname reads it
    // back for host(). If a socket call fails, bound stays 0 and no worker starts. The thread is
    // started last because run() reads fd from its first step.
    first_bytes_listener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        bound = ntohs(a.sin_port);
        worker = std::thread([this] { run(); });
    }
    // The flag goes up first, then the worker is joined, and only then is the socket closed:
    // closed earlier, the worker could still poll a descriptor number that something else has
    // taken over. The joinable check covers a constructor that gave up before it started the
    // thread.
    ~first_bytes_listener()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
        close(fd);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(bound); }
    // Returns a copy taken under the lock, because the worker may still be adding a connection
    // while a test looks at the list.
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> g(lock);
        return connections;
    }

private:
    // Takes connections one after the other. Each gets up to five seconds to send something, a
    // single recv of at most 512 bytes is kept, and the connection is closed without an answer, so
    // a TLS client never completes its handshake here. A client that sends nothing still counts,
    // as an empty string.
    void run()
    {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // The short timeout lets the loop look at the stopping flag again about every 50 ms
            // while no client comes; a poll without limit would make the destructor's join hang.
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string got;
            char buf[512];
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 5000) > 0) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n > 0)
                    got.assign(buf, size_t(n));
            }
            close(c);
            std::lock_guard<std::mutex> g(lock);
            connections.push_back(got);
        }
    }
    int fd = -1;
    uint16_t bound = 0;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<std::string> connections;
    std::thread worker;
};

// A file that does not exist gives an empty string, not an error. The tests that expect no message
// box rely on this when they compare boxes() with an empty text.
std::string read_text(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Searches every level below the root and returns the first match, or an empty path when there is
// none. Names are compared exactly, including case. The order of a directory walk is not fixed, so
// a name should exist only once under the root for the result to be definite.
fs::path find_file(const fs::path& root, const std::string& name)
{
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root, ec))
        if (e.path().filename() == name)
            return e.path();
    return {};
}

// Each test gets a machine root of its own, but all runs within one test share it: files a test
// places there before run() are seen by the child, and report.txt is the same path for every run.
class crash_child : public ::testing::Test {
protected:
    // Runs the program (from the machine root's program folder when
    // `installed`) and returns its wait status.
    int run(std::vector<std::string> args, bool installed = true)
    {
        // The copy under the root's c folder gives the program a path in the machine's own terms,
        // C:\Program Files\Tumo\crash_child, which the dump tests expect as the module name.
        // Overwriting is allowed because some tests call run() more than once.
        std::string program = CRASH_CHILD;
        if (installed) {
            const fs::path folder = root.path() / "c" / "Program Files" / "Tumo";
            fs::create_directories(folder);
            fs::copy_file(program, folder / "crash_child", fs::copy_options::overwrite_existing);
            program = (folder / "crash_child").string();
        }
        args.insert(args.begin(), program);
        const std::string report = (root.path() / "report.txt").string();
        args.push_back("--report");
        args.push_back(report);
        // These pointers lead into the strings of args, so args must not change from here to the
        // exec. Everything is built before the fork, since a listener thread may be running in
        // this process and the child gets only the forking thread.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (root.path() / "child_output.txt").string();
        const pid_t pid = fork();
        if (pid == 0) {
            FILE* f = std::freopen(out.c_str(), "w", stdout);
            (void)f;
            // execv returns only when it failed. The child then leaves by _exit, which runs none
            // of the test process's exit handlers and flushes none of its copied output. The
            // status 127 is an ordinary exit, so a test that asserts WIFSIGNALED fails on it.
            execv(argv[0], argv.data());
            _exit(127);
        }
        // A crash handler that hangs is a fault of its own: after a generous
        // time the child is ended and the test fails.
        int status = 0;
        // 12000 rounds of 10 ms make about two minutes. The poll has no descriptors and serves as
        // the sleep. The loop ends as soon as waitpid returns anything but 0, that is, when the
        // child has been reaped.
        for (int i = 0; i < 12000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
            pollfd none{-1, 0, 0};
            poll(&none, 0, 10);
        }
        // If the loop has reaped the child, no such child is left and this call returns -1, which
        // leaves the status alone. Only a child that still runs gives 0; it is killed and then
        // waited for without WNOHANG, so that it does not stay behind as a zombie.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            ADD_FAILURE() << "the crashed program did not end";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        return status;
    }
    std::string report() { return read_text(root.path() / "report.txt"); }
    std::string boxes() { return read_text(root.path() / "message_boxes.log"); }
    fs::path dump(const std::string& name) { return find_file(root.path(), name); }

    machine::test_root root;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The broad check of one crash: the same fault is followed through the small dump, the large dump
// and the report values, which must agree with each other. The address and module found in the
// small dump are used further down to work out the expected report text.
TEST_F(crash_child, access_violation_writes_both_dumps_with_exception_modules_and_report_values)
{
    const int status = run({"--mode", "2", "--box", "0", "--init", "segv"});
    // The process must die by the signal itself. If the fault did not happen, the child's main
    // would return 3, and that is an ordinary exit.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    minidump small;
    const fs::path small_path = dump("minidump.dmp");
    ASSERT_FALSE(small_path.empty());
    EXPECT_EQ(fs::path(small_path).parent_path().filename(), "crashtest");
    ASSERT_EQ(dump_test::read_minidump(small_path, small), "");
    EXPECT_EQ(small.flags, 0x59121u);
    EXPECT_EQ(small.processor_architecture, 9);
    ASSERT_TRUE(small.has_exception);
    EXPECT_EQ(small.exception_code, 0xC0000005u);
    EXPECT_EQ(small.exception_flags, 0u);
    ASSERT_EQ(small.exception_information.size(), 2u);
    EXPECT_EQ(small.exception_information[0], 1u);   // a write
    // The child writes through the address 0x10, so that is the address the dump must name.
    EXPECT_EQ(small.exception_information[1], 0x10u);
    // The faulting instruction lies in the program, and the context agrees.
    const dump_test::dump_module* faulting = small.module_at(small.exception_address);
    ASSERT_NE(faulting, nullptr);
    EXPECT_EQ(dump_test::narrow(faulting->name), "C:\\Program Files\\Tumo\\crash_child");
    EXPECT_EQ(small.context_rip(small.exception_context_rva), small.exception_address);
    ASSERT_EQ(small.threads.size(), 1u);
    EXPECT_EQ(small.threads[0].id, small.exception_thread);
    EXPECT_GT(small.threads[0].stack_size, 0u);
    bool libc = false;
    for (const auto& m : small.modules) {
        libc = libc || has(dump_test::narrow(m.name), "libc.so");
        EXPECT_EQ(m.version_signature, 0xFEEF04BDu);
    }
    EXPECT_TRUE(libc);

    minidump large;
    ASSERT_EQ(dump_test::read_minidump(dump("maxidump.dmp"), large), "");
    EXPECT_EQ(large.flags, 0x79B63u);
    EXPECT_EQ(large.exception_code, 0xC0000005u);
    EXPECT_TRUE(large.memory_holds("KV-PROGRAM-DATA-3f9a1c"));

    const std::string values = report();
    char address[32];
    // The closing ampersand belongs to the match: without it an expected 0x12 would also be found
    // in a reported 0x123.
    std::snprintf(address, sizeof address, "exadr=0x%llx&", static_cast<unsigned long long>(small.exception_address));
    EXPECT_TRUE(has(values, "ex=ACCESS_VIOLATION&")) << values;
    EXPECT_TRUE(has(values, address)) << values;
    EXPECT_TRUE(has(values, "extype=CONTINUABLE&")) << values;
    EXPECT_TRUE(has(values, "exmod=crash_child&")) << values;
    char rva[32];
    // The relative address is the fault address less the module's base: a fault at 0x401234 in a
    // module based at 0x400000 is reported as 0x1234.
    std::snprintf(rva, sizeof rva, "exrva=0x%llx&", static_cast<unsigned long long>(small.exception_address - faulting->base));
    EXPECT_TRUE(has(values, rva)) << values;
    EXPECT_TRUE(has(values, "exmov=0.0.0.0&")) << values;
    EXPECT_TRUE(has(values, "prod=korvalune&")) << values;
    EXPECT_TRUE(has(values, "arch=x64&")) << values;
    // Mode 2 without the box: nothing shown, nothing sent.
    EXPECT_EQ(boxes(), "");
}

// The child registers the same start twice, with 16 and then 4096 bytes, and puts its marker 2000
// bytes in, so the marker is in the dump only if the second size replaced the first. It also
// registers a null start and a zero size, which must not spoil the dump.
TEST_F(crash_child, registered_ranges_and_only_the_programs_data_reach_the_small_dump)
{
    run({"--mode", "0", "--box", "0", "--ranges", "segv"});
    minidump small;
    ASSERT_EQ(dump_test::read_minidump(dump("minidump.dmp"), small), "");
    EXPECT_TRUE(small.memory_holds("KV-REGISTERED-RANGE-77e2"));
    EXPECT_TRUE(small.memory_holds("KV-PROGRAM-DATA-3f9a1c"));
    // Other modules' images contribute no memory.
    for (const auto& mem : small.memory) {
        // Stacks and registered heap lie in no module, so a null result is fine here. Memory that
        // does fall into an image must belong to the program itself.
        const dump_test::dump_module* m = small.module_at(mem.start);
        if (m) {
            EXPECT_EQ(dump_test::narrow(m->name), "C:\\Program Files\\Tumo\\crash_child");
        }
    }
}

TEST_F(crash_child, a_program_outside_the_machine_root_keeps_no_data_segments)
{
    // Passing false runs the program from its build path. It then has no place under the machine
    // root, is not counted as the program's own module, and its data segment stays out of the
    // small dump.
    run({"--mode", "0", "--box", "0", "segv"}, false);
    minidump small;
    ASSERT_EQ(dump_test::read_minidump(dump("minidump.dmp"), small), "");
    EXPECT_FALSE(small.memory_holds("KV-PROGRAM-DATA-3f9a1c"));
}

// One way to crash and what must come of it: how is the child's last word on the command line and
// also the source of the test's name, signal is what ends the process, code stands in the small
// dump, and report is a piece of the report values.
struct fault_case {
    const char* how;
    int signal;
    uint32_t code;
    const char* report;
};

class crash_faults : public crash_child, public ::testing::WithParamInterface<fault_case> {};

TEST_P(crash_faults, each_fatal_signal_is_named_by_its_exception_code)
{
    const fault_case& c = GetParam();
    const int status = run({"--mode", "0", "--box", "0", c.how});
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    minidump small;
    ASSERT_EQ(dump_test::read_minidump(dump("minidump.dmp"), small), "");
    EXPECT_EQ(small.exception_code, c.code);
    EXPECT_TRUE(has(report(), c.report)) << report();
}

// Both stack cases die of SIGSEGV like a plain bad write, yet must be told apart from it by the
// code 0xC00000FD. The fpe case exists on x86-64 only, where the child really divides by zero;
// elsewhere it merely raises the signal. The abort code has no name in the table, so that row
// checks the exception type instead.
INSTANTIATE_TEST_SUITE_P(signals, crash_faults,
                         ::testing::Values(fault_case{"ill", SIGILL, 0xC000001D, "ex=ILLEGAL_INSTRUCTION&"},
#if defined(__x86_64__)
                                           fault_case{"fpe", SIGFPE, 0xC0000094, "ex=INTEGER_DIVIDE_BY_ZERO&"},
#endif
                                           fault_case{"stack", SIGSEGV, 0xC00000FD, "ex=STACK_OVERFLOW&"},
                                           fault_case{"thread-stack", SIGSEGV, 0xC00000FD, "ex=STACK_OVERFLOW&"},
                                           fault_case{"abort", SIGABRT, 0x40000015,
                                                      "extype=NONCONTINUABLE"}),
                         [](const ::testing::TestParamInfo<fault_case>& info) {
                             std::string name = info.param.how;
                             // Test names may hold only letters, digits and underscores, so
                             // thread-stack becomes thread_stack.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The child's callback opens its file for appending, so the exact comparison also shows that it
// ran just once: a second run would leave the text there twice.
TEST_F(crash_child, the_callback_runs_first)
{
    const std::string file = (root.path() / "callback.txt").string();
    run({"--mode", "0", "--box", "0", "--callback", file, "segv"});
    EXPECT_EQ(read_text(file), "callback ran");
}

// The first thread's callback releases the second thread and then sleeps for 300 ms, so the second
// fault comes while the first is still being handled. A second pass through the handler would
// append to the callback file or disturb the dumps, and both are checked.
TEST_F(crash_child, two_threads_that_crash_at_once_leave_one_whole_dump)
{
    const std::string file = (root.path() / "callback.txt").string();
    const int status = run({"--mode", "0", "--box", "0", "--callback", file, "two-threads"});
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // The filter ran once: the second crash waited for the process to end.
    EXPECT_EQ(read_text(file), "callback ran");
    for (const char* name : {"minidump.dmp", "maxidump.dmp"}) {
        minidump d;
        EXPECT_EQ(dump_test::read_minidump(dump(name), d), "") << name;
        EXPECT_EQ(d.exception_code, 0xC0000005u) << name;
    }
}

// A crash with the heap locked: while the program's allocations wait
// ("heap-lock"), and inside malloc itself, after which every malloc of the
// C library waits too ("malloc-crash").
class crash_with_the_heap_locked : public crash_child, public ::testing::WithParamInterface<const char*> {};

TEST_P(crash_with_the_heap_locked, writes_both_dumps_and_ends)
{
    // Mode 1 without the box. The process is expected to end by SIGALRM here and not by the
    // SIGSEGV of the fault, as the handler cannot finish its work once allocations wait.
    const int status = run({"--mode", "1", "--box", "0", GetParam()});
    // The dumps are written without the heap; the report that would need it
    // is given up by the watchdog, which ends the process.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGALRM);
    for (const char* name : {"minidump.dmp", "maxidump.dmp"}) {
        minidump d;
        EXPECT_EQ(dump_test::read_minidump(dump(name), d), "") << name;
        EXPECT_EQ(d.exception_code, 0xC0000005u) << name;
    }
    // Also when the crash is inside malloc, the bad write itself is made by a function of the test
    // program, called from its malloc hook or its own malloc. The faulting module is therefore
    // crash_child and not the C library.
    minidump small;
    ASSERT_EQ(dump_test::read_minidump(dump("minidump.dmp"), small), "");
    const dump_test::dump_module* faulting = small.module_at(small.exception_address);
    ASSERT_NE(faulting, nullptr);
    EXPECT_EQ(dump_test::narrow(faulting->name), "C:\\Program Files\\Tumo\\crash_child");
}

INSTANTIATE_TEST_SUITE_P(faults, crash_with_the_heap_locked, ::testing::Values("heap-lock", "malloc-crash"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "heap-lock" ? "in_operator_new" : "in_malloc";
                         });

TEST_F(crash_child, dumps_are_readable_by_their_owner_alone)
{
    // A fresh dump folder, and one whose dumps an earlier crash left readable
    // by everyone.
    for (bool earlier : {false, true}) {
        // This is where the handler puts its dumps for the child's default name, crashtest. It is
        // emptied before each round, so the first round sees newly made files and the second only
        // the two prepared here.
        const fs::path folder = root.path() / "c" / "ProgramData" / "Tumo" / "crashtest";
        fs::remove_all(folder);
        if (earlier) {
            fs::create_directories(folder);
            for (const char* name : {"minidump.dmp", "maxidump.dmp"}) {
                std::ofstream(folder / name) << "old";
                // Set outright, so that the umask of the test run has no say. A handler that
                // merely truncated the old file would keep these rights and fail the check below.
                fs::permissions(folder / name, fs::perms(0644));
            }
        }
        run({"--mode", "0", "--box", "0", "segv"});
        for (const char* name : {"minidump.dmp", "maxidump.dmp"}) {
            const fs::path p = dump(name);
            ASSERT_FALSE(p.empty()) << name;
            // The mask drops bits such as set-user-id and leaves the nine ordinary ones, which
            // must come to 0600.
            EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << name << (earlier ? " replaced" : " new");
        }
    }
}

TEST_F(crash_child, mode_one_with_the_box_shows_ok_and_uploads_over_tls_only)
{
    // The listener must stand before the child starts, since its port goes on the child's command
    // line. It lives to the end of the test, so what it has seen can be read after the child is
    // gone.
    first_bytes_listener server;
    run({"--mode", "1", "--box", "1", "--service", server.host(), "segv"});
    const std::string shown = boxes();
    EXPECT_TRUE(has(shown, "box 0x00000010 answer 1 title Tumo Exception Handler\n"
                           "An unhandled exception has occurred.\n\nThe program terminates now.\n\n.\n"))
        << shown;
    const auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    for (const std::string& first : seen) {
        // A TLS handshake record, never a plain request line.
        ASSERT_GE(first.size(), 3u);
        // 0x16 is the TLS record type for a handshake and 0x03 the major version byte after it.
        EXPECT_EQ(uint8_t(first[0]), 0x16);
        EXPECT_EQ(uint8_t(first[1]), 0x03);
        EXPECT_FALSE(has(first, "POST"));
    }
}

TEST_F(crash_child, the_upload_reaches_the_https_server_whole)
{
    // A local HTTPS server whose authority the machine root trusts: the
    // client checks the certificate as it would the real service's.
    http_test::tls_server server;
    ASSERT_TRUE(server.running()) << "no TLS server (openssl tool or TLS in the server library missing)";
    const fs::path store = machine::trusted_roots_path();
    fs::create_directories(store.parent_path());
    // The temporary stream is closed at the end of this statement, so the certificate is fully on
    // disk before the child starts and looks for its trusted authorities.
    std::ofstream(store, std::ios::binary) << server.ca_pem();

    run({"--mode", "1", "--box", "0", "--service", "127.0.0.1:" + std::to_string(server.port()), "segv"});
    const std::string sent_dump = read_text(dump("minidump.dmp"));
    ASSERT_FALSE(sent_dump.empty());
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/scripts/crash_dump.jss");
    EXPECT_EQ(seen[0].body.size(), sent_dump.size());
    // Compared as a plain truth value, so a mismatch does not print two binary dumps into the test
    // log. The size check before it gives the readable hint.
    EXPECT_TRUE(seen[0].body == sent_dump) << "the body differs from the dump";
}

// Box type 0x14 is a yes/no question, with 7 for no and 6 for yes. With no answer file the answer
// is no. One listener serves both runs, so it must be found empty before the second run starts.
TEST_F(crash_child, mode_two_asks_and_uploads_only_on_yes)
{
    first_bytes_listener server;
    run({"--mode", "2", "--box", "1", "--service", server.host(), "segv"});
    EXPECT_TRUE(has(boxes(), "box 0x00000014 answer 7 title Tumo Exception Handler\n"
                             "An unhandled exception has occurred.\n\nThe program terminates now.\n\n"
                             "Do you wish to send a crash dump to Tumo, which helps us to analyze the error?\n.\n"))
        << boxes();
    EXPECT_TRUE(server.seen().empty());

    std::ofstream(root.path() / "message_box_answer") << "6";
    run({"--mode", "2", "--box", "1", "--service", server.host(), "segv"});
    EXPECT_TRUE(has(boxes(), "box 0x00000014 answer 6 title")) << boxes();
    EXPECT_FALSE(server.seen().empty());
}

TEST_F(crash_child, lpk_in_the_programs_folder_gives_the_virus_hint_and_no_question)
{
    first_bytes_listener server;
    const fs::path folder = root.path() / "c" / "Program Files" / "Tumo";
    fs::create_directories(folder);
    fs::copy_file(SAMPLE_MODULE, folder / "lpk.dll");
    // A yes is prepared although no question is expected: if the handler did ask, it would go on
    // to upload and the listener would show it.
    std::ofstream(root.path() / "message_box_answer") << "6";
    run({"--mode", "2", "--box", "1", "--service", server.host(), "--load", (folder / "lpk.dll").string(), "segv"});
    EXPECT_TRUE(has(boxes(), "box 0x00000010 answer 6 title Tumo Exception Handler\n"
                             "An unhandled exception has occurred.\n\n"
                             "The following module has injected itself into this program and might be a cause for "
                             "the crash:\n\nC:\\Program Files\\Tumo\\lpk.dll\n\n"
                             "This module might be a virus. Therefore it is highly recommended to run a virus scan on "
                             "your system.\n\n.\n"))
        << boxes();
    EXPECT_TRUE(server.seen().empty());
}

// The same module under the same file name, but in the system folder: the handler must judge by
// the folder as well, show its usual text and still upload.
TEST_F(crash_child, lpk_from_another_folder_changes_nothing)
{
    const fs::path folder = root.path() / "c" / "Windows" / "System32";
    fs::create_directories(folder);
    fs::copy_file(SAMPLE_MODULE, folder / "lpk.dll");
    first_bytes_listener server;
    run({"--mode", "1", "--box", "1", "--service", server.host(), "--load", (folder / "lpk.dll").string(), "segv"});
    EXPECT_FALSE(server.seen().empty());
    EXPECT_TRUE(has(boxes(), "An unhandled exception has occurred.\n\nThe program terminates now.\n\n.\n")) << boxes();
}

TEST_F(crash_child, a_crash_in_rpcrt4_ends_silently_when_told_to)
{
    first_bytes_listener server;
    const fs::path folder = root.path() / "c" / "Windows" / "System32";
    fs::create_directories(folder);
    fs::copy_file(SAMPLE_MODULE, folder / "RPCRT4.dll");
    const std::string module = (folder / "RPCRT4.dll").string();
    // The fault in-module calls into the loaded sample module, so the exception address lies in
    // the file named RPCRT4.dll. Loading it alone would leave the fault in the program.
    run({"--mode", "1", "--box", "1", "--service", server.host(), "--load", module, "--ignore-rpcrt4", "in-module"});
    EXPECT_TRUE(has(report(), "exmod=RPCRT4.dll&")) << report();
    // Silent means no box and no upload; the dump and the report values are still written.
    EXPECT_FALSE(dump("minidump.dmp").empty());
    EXPECT_EQ(boxes(), "");
    EXPECT_TRUE(server.seen().empty());

    // Without the flag the same crash is shown and sent.
    run({"--mode", "1", "--box", "1", "--service", server.host(), "--load", module, "in-module"});
    EXPECT_TRUE(has(boxes(), "box 0x00000010 answer 1 title Tumo Exception Handler\n")) << boxes();
    EXPECT_FALSE(server.seen().empty());
}

// The crash is the program's own bad write, so it is enough that the module is loaded. Its name
// goes into the report as hook, and the box lists the program it belongs to in place of the usual
// closing sentence.
TEST_F(crash_child, a_known_program_module_is_named_and_the_upload_stays_allowed)
{
    first_bytes_listener server;
    const fs::path folder = root.path() / "c" / "Program Files" / "AIMP";
    fs::create_directories(folder);
    fs::copy_file(SAMPLE_MODULE, folder / "aimp_shell.dll");
    run({"--mode", "1", "--box", "1", "--service", server.host(), "--load", (folder / "aimp_shell.dll").string(),
         "segv"});
    EXPECT_TRUE(has(report(), "&hook=aimp_shell.dll")) << report();
    EXPECT_TRUE(has(boxes(), "An unhandled exception has occurred.\n\nModules of other programs have been found, "
                             "that have injected themselves into this program. To make sure that these modules are "
                             "not the cause of the crash, please run this program again after deactivating or "
                             "uninstalling the following programs:\n\nAIMP\n\n.\n"))
        << boxes();
    EXPECT_FALSE(server.seen().empty());
}

// The box is still shown in mode 0. The prepared answer 6 is yes, so the empty listener shows that
// not even a yes leads to an upload.
TEST_F(crash_child, mode_zero_never_uploads)
{
    first_bytes_listener server;
    std::ofstream(root.path() / "message_box_answer") << "6";
    run({"--mode", "0", "--box", "1", "--service", server.host(), "segv"});
    EXPECT_TRUE(has(boxes(), "box 0x00000010 answer 6 title Tumo Exception Handler\n")) << boxes();
    EXPECT_TRUE(server.seen().empty());
}

// The web service keeps its closed default port, so whatever reaches this listener was meant for
// the update server.
TEST_F(crash_child, the_update_check_asks_the_update_server_over_tls)
{
    first_bytes_listener updates;
    run({"--mode", "0", "--box", "0", "--update", updates.host(), "--app", "Korvalune", "segv"});
    const auto seen = updates.seen();
    ASSERT_FALSE(seen.empty());
    // A connection that sent nothing is an empty string. Reading its first character is allowed
    // and gives zero, so the check fails cleanly.
    EXPECT_EQ(uint8_t(seen[0][0]), 0x16);
}

TEST_F(crash_child, without_application_name_no_update_check_is_made)
{
    first_bytes_listener updates;
    run({"--mode", "0", "--box", "0", "--update", updates.host(), "segv"});
    EXPECT_TRUE(updates.seen().empty());
}

TEST_F(crash_child, an_unwritable_dump_folder_reports_the_error_and_the_module_by_snapshot)
{
    // A file where the dump folder should be makes both dumps fail.
    const fs::path folder = root.path() / "c" / "ProgramData" / "Tumo";
    fs::create_directories(folder);
    // An ordinary file now has the name that the dump folder needs, so the folder cannot be made.
    std::ofstream(folder / "crashtest") << "in the way";
    run({"--mode", "0", "--box", "0", "segv"});
    const std::string values = report();
    EXPECT_TRUE(has(values, "mdwerr=0x")) << values;
    EXPECT_TRUE(has(values, "exmod=crash_child&")) << values;
    EXPECT_TRUE(has(values, "exrva=0x")) << values;
    // The dump's module callback would have recorded a version along with name and offset. Its
    // absence shows that the module was found by the other way, without a dump.
    EXPECT_FALSE(has(values, "exmov=")) << values;
}

}  // namespace
