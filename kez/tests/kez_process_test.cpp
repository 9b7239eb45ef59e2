// kez_process_test.cpp: the kez program itself, started as a process in a
// test machine root: its output streams and exit codes with and without a
// control device, and the command text it rebuilds from its words.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "driver/control/version_text.h"
#include "kez/tests/child_process.h"
#include "platform/device/client.h"
#include "platform/device/protocol.h"
#include "platform/machine/test_root.h"

namespace {

using kez_test::outcome;

outcome run_kez(const std::vector<std::string>& words) { return kez_test::run_program(KEZ_PROGRAM, words); }

const std::string run_hint =
    "kez: scripts/run must have run with the same KORVALUNE_ROOT, and nthost must still run there\n";

// The program's own usage, also where no machine root is.
TEST(kez_process, help_words_print_the_program_usage)
{
    machine::test_root root;
    const std::filesystem::path nowhere = root.path() / "nowhere";
    ::setenv("KORVALUNE_ROOT", nowhere.c_str(), 1);
    for (const char* word : {"--help", "-?", "/?", "-h"}) {
        const outcome o = run_kez({word});
        EXPECT_EQ(o.exit_code, 0) << word;
        EXPECT_EQ(o.out.rfind("usage: kez [-hex] [-time] [-ever] COMMAND...", 0), 0u) << word << ": " << o.out;
        for (const char* mode : {"-service", "-win32", "-tcpview", "-calib", "-calibfile", "-install_driver",
                                 "-uninstall_driver", "-dllpath", "-mordat", "\"kez help\""})
            EXPECT_NE(o.out.find(mode), std::string::npos) << word << " " << mode;
        EXPECT_EQ(o.err, "") << word;
    }
    ::setenv("KORVALUNE_ROOT", root.path().c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(nowhere));
}

TEST(kez_process, without_the_driver_host_it_fails_on_stderr)
{
    machine::test_root root;
    const outcome o = run_kez({"help"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Unable to open device 'KORVALUNE$D'.\nkez: looked in the machine root " + root.path().string() +
                         " (KORVALUNE_ROOT)\n" + run_hint);
}

// Every entry below a folder, to see that a run changed nothing there.
std::vector<std::string> entries(const std::filesystem::path& folder)
{
    std::vector<std::string> list;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        list.push_back(it->path().string());
    std::sort(list.begin(), list.end());
    return list;
}

TEST(kez_process, a_root_without_a_machine_is_named_and_left_alone)
{
    machine::test_root outer;
    const std::filesystem::path place = outer.path() / "place";
    std::filesystem::create_directories(place / "empty");
    std::filesystem::create_directories(place / "work");
    std::filesystem::create_directories(place / "home");
    struct row {
        std::string name;
        std::vector<std::string> words, environment;
        std::string folder;
        int user;
        std::string looked_in, from;
    };
    const std::string missing = (place / "missing").string(), empty = (place / "empty").string();
    const row rows[] = {
        {"missing", {"help"}, {"KORVALUNE_ROOT=" + missing}, {}, -1, missing, "KORVALUNE_ROOT"},
        {"empty", {"gset", "latency"}, {"KORVALUNE_ROOT=" + empty}, {}, -1, empty, "KORVALUNE_ROOT"},
        {"relative", {"ports"}, {"KORVALUNE_ROOT=rel/root"}, (place / "work").string(), -1,
         (place / "work/rel/root").string(), "KORVALUNE_ROOT=rel/root is relative: taken from the current folder"},
        // The default root of a user other than root is below the home folder.
        {"unset", {"help"}, {"KORVALUNE_ROOT", "XDG_STATE_HOME", "HOME=" + (place / "home").string()}, {}, 65534,
         (place / "home/.local/state/korvalune").string(), "KORVALUNE_ROOT is not set: the default root"},
        // A mode that is not the console tool gets the note alone.
        {"service", {"-service"}, {"KORVALUNE_ROOT=" + missing}, {}, -1, missing, "KORVALUNE_ROOT"},
    };
    std::filesystem::permissions(outer.path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::others_exec);
    std::filesystem::permissions(place, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
    if (::chown((place / "home").c_str(), 65534, 65534) != 0)
        ADD_FAILURE() << "cannot give the home folder to the other user";
    const std::vector<std::string> before = entries(place);
    for (const row& r : rows) {
        kez_test::run_options options;
        options.environment = r.environment;
        options.folder = r.folder;
        options.user = r.user;
        const outcome o = kez_test::run_program(KEZ_PROGRAM, r.words, options);
        if (o.exit_code == kez_test::cannot_change_user) {
            std::cout << r.name << ": cannot change to an unprivileged user here\n";
            continue;
        }
        EXPECT_EQ(o.exit_code, 1) << r.name;
        EXPECT_EQ(o.out, "") << r.name;
        const std::string device = r.name == "service" ? "" : "Unable to open device 'KORVALUNE$D'.\n";
        EXPECT_EQ(o.err, device + "kez: looked in the machine root " + r.looked_in + " (" + r.from +
                             "), which holds no machine\n" + run_hint)
            << r.name;
        EXPECT_EQ(entries(place), before) << r.name;
    }
}

TEST(kez_process, replies_reach_stdout_and_errors_stderr)
{
    machine::test_root root;
    drvcall_test::fake_control_device dev;
    // The fake driver answers each command with the text it received.
    dev.on_text = [](std::u16string_view command) {
        if (command != u"frob")
            return drvcall_test::text_answer(u"<" + std::u16string(command) + u">\n");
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
        {{"gset", "latency"}, 0, "<gset latency>\n", ""},
        // The shell removed the user's quotes: the words go on as typed.
        {{"gset latency"}, 0, "<gset latency>\n", ""},
        {{"a;b"}, 0, "<a;b>\n", ""},
        {{"0 class web -prio 5"}, 0, "<0 class web -prio 5>\n", ""},
        {{"0", "class", "web", "-prio", "5"}, 0, "<0 class web -prio 5>\n", ""},
        {{"say", "\"hi\""}, 0, "<say \"hi\">\n", ""},
        {{"echo", "a b", ""}, 0, "<echo a b >\n", ""},
        {{"frob"}, 1, "",
         "string_ioctl_command(frob) returned error 50, ret=0, maxsz=1048576\n"
         "Device does not support commands.\n"},
    };
    for (const row& r : rows) {
        const outcome o = run_kez(r.words);
        EXPECT_EQ(o.exit_code, r.exit_code) << r.words[0];
        EXPECT_EQ(o.out, r.out) << r.words[0];
        EXPECT_EQ(o.err, r.err) << r.words[0];
    }
}

// Lets every user into the test root, as a machine root is for all users.
void open_to_all(const std::filesystem::path& root)
{
    using std::filesystem::perms;
    std::filesystem::permissions(root, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                           perms::others_exec);
}

// The build may lie in a folder no other user can enter (a clone below a
// mode-0700 folder or root's home): a child of another user still runs.
TEST(kez_process, a_program_in_a_closed_folder_runs_as_another_user)
{
    machine::test_root closed;
    std::filesystem::permissions(closed.path(), std::filesystem::perms::owner_all);
    const std::filesystem::path program = closed.path() / "bin" / "kez";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(KEZ_PROGRAM, program);
    kez_test::run_options as_nobody;
    as_nobody.user = 65534;
    as_nobody.environment = {"KORVALUNE_ROOT=" + (closed.path() / "missing").string()};
    const outcome o = kez_test::run_program(program.string(), {"help"}, as_nobody);
    if (o.exit_code == kez_test::cannot_change_user) GTEST_SKIP() << "cannot change to an unprivileged user here";
    // kez itself answers: it cannot reach that root either.
    EXPECT_EQ(o.exit_code, 1) << o.err;
    EXPECT_NE(o.err.find("kez: cannot read the machine root " + (closed.path() / "missing").string()),
              std::string::npos)
        << o.err;
}

TEST(kez_process, a_user_who_cannot_write_the_root_uses_the_device)
{
    machine::test_root root;
    open_to_all(root.path());
    drvcall_test::fake_control_device dev;
    dev.on_text = [](std::u16string_view command) {
        return drvcall_test::text_answer(u"<" + std::u16string(command) + u">\n");
    };
    kez_test::run_options as_nobody;
    as_nobody.user = 65534;
    const outcome o = kez_test::run_program(KEZ_PROGRAM, {"gset", "latency"}, as_nobody);
    if (o.exit_code == kez_test::cannot_change_user) GTEST_SKIP() << "cannot change to an unprivileged user here";
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "<gset latency>\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(std::filesystem::exists(root.path() / "c/Users/nobody"));   // nothing written for the user
}

// A socket where the control device's would be that takes connections into
// its backlog and never answers them, as a host that hangs.
struct silent_device {
    int fd = -1;
    explicit silent_device(const std::filesystem::path& root)
    {
        const std::string path = device::socket_path(root, u"KORVALUNE$D").string();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    ~silent_device()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// An open that the device's host refuses for a share of handles used up, or
// one it never answers: kez says so, and names no root (the root is right).
TEST(kez_process, an_open_the_host_refuses_or_leaves_unanswered_is_told_as_it_happened)
{
    machine::test_root root;
    open_to_all(root.path());
    const std::string unable = "Unable to open device 'KORVALUNE$D'.\n";
    struct row {
        std::string name;
        device::server_limits limits;
        uint32_t held;   // handles this process holds first
        int user;
        std::string err;
    };
    device::server_limits user_share, reserve;
    user_share.handles_per_user = 2;
    reserve.open_handles = 8;   // two of them kept for root and the service
    const row rows[] = {
        {"user share", user_share, 2, -1,
         unable + "kez: the device refused the open: this user holds its share of 2 handles\n"},
        {"reserve", reserve, 6, 65534,
         unable + "kez: the device refused the open: its last 2 handles are kept for root and the service\n"},
    };
    for (const row& r : rows) {
        drvcall_test::fake_control_device dev(r.limits);
        dev.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u"answered\n"); };
        std::vector<std::shared_ptr<device::client_handle>> held(r.held);
        for (auto& h : held)
            ASSERT_EQ(device::client_handle::open(root.path(), u"Korvalune$d", h), nt::status::success) << r.name;
        kez_test::run_options options;
        options.user = r.user;
        const outcome o = kez_test::run_program(KEZ_PROGRAM, {"gset", "latency"}, options);
        if (o.exit_code == kez_test::cannot_change_user) {
            std::cout << r.name << ": cannot change to an unprivileged user here\n";
            continue;
        }
        EXPECT_EQ(o.exit_code, 1) << r.name;
        EXPECT_EQ(o.out, "") << r.name;
        EXPECT_EQ(o.err, r.err) << r.name;
    }
    // A host that takes the connection and never answers the open: kez
    // gives up after its open limit.
    silent_device hung(root.path());
    ASSERT_GE(hung.fd, 0);
    const outcome o = run_kez({"gset", "latency"});
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, unable + "kez: the driver's host did not answer the open in time\n");
}

TEST(kez_process, a_root_it_cannot_read_is_named_in_the_error)
{
    machine::test_root root;
    // Closed to other users: the user can neither read nor prepare it.
    kez_test::run_options as_nobody;
    as_nobody.user = 65534;
    const outcome o = kez_test::run_program(KEZ_PROGRAM, {"help"}, as_nobody);
    if (o.exit_code == kez_test::cannot_change_user) GTEST_SKIP() << "cannot change to an unprivileged user here";
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    // The machine's own lines say why, then kez says what it could not do.
    EXPECT_NE(o.err.find("registry: cannot open " + (root.path() / "registry.db").string()), std::string::npos) << o.err;
    const std::string last = "kez: cannot read the machine root " + root.path().string() + "\n";
    EXPECT_EQ(o.err.substr(o.err.size() - std::min(o.err.size(), last.size())), last) << o.err;
}

TEST(kez_process, a_terminal_shows_replies_as_utf8)
{
    machine::test_root root;
    drvcall_test::fake_control_device dev;
    dev.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u"caf\u00e9 \u4e2d \U0001F600\n"); };
    kez_test::run_options on_terminal;
    on_terminal.terminal_out = true;
    const outcome o = kez_test::run_program(KEZ_PROGRAM, {"status"}, on_terminal);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\n");
    EXPECT_EQ(o.err, "");
}

TEST(kez_process, modes_of_velkond_without_it_take_their_missing_road)
{
    machine::test_root root;
    struct row {
        std::vector<std::string> words;
        int exit_code;
        std::string out;
    };
    // No install folder on this machine: the path is the bare name, which is
    // looked for in the system and Windows folders only.
    const row rows[] = {
        {{"-tcpview"}, 0, "Unable to load velkond.dll\n"},
        {{"-calib", "a"}, 0, "Unable to load velkond.dll\n"},
        {{"-calibfile"}, 0, "Unable to load velkond.dll\n"},
        {{"-install_driver"}, 1, "unable to load install func from velkond.dll\n"},
        {{"-UNINSTALL_DRIVER"}, 1, "unable to load uninstall func from velkond.dll\n"},
        {{"-dllpath", "C:\\x\\velkond.dll", "-tcpview"}, 0, "Unable to load C:\\x\\velkond.dll\n"},
        {{"-service"}, 1, "StartServiceCtrlDispatcher error 1063\nstop_service()\n"},
    };
    for (const row& r : rows) {
        const outcome o = run_kez(r.words);
        EXPECT_EQ(o.exit_code, r.exit_code) << r.words[0];
        EXPECT_EQ(o.out, r.out) << r.words[0];
        EXPECT_EQ(o.err, "") << r.words[0];
    }
    kez_test::run_options key;
    key.input = "x";
    const outcome o = kez_test::run_program(KEZ_PROGRAM, {"-win32"}, key);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out, "start_service()\nUnable to load velkond.dll\nstart_service reported an error\npress key to exit \n"
                     "stop_service()\n");
    EXPECT_EQ(o.err, "");
    // The service's trace file got the buffered banner, with the product's version.
    std::ifstream in(root.path() / "c/ProgramData/Tumo/korvalune/trace.txt", std::ios::binary);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string version = std::to_string(product_version_major) + "." +
                                (product_version_minor < 10 ? "0" : "") + std::to_string(product_version_minor) + "." +
                                std::to_string(product_version_build);
    EXPECT_NE(trace.find("srv: ------ Korvalune (x64) service v" + version + " starting ------"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("Unable to load velkond.dll"), std::string::npos) << trace;
}

// The service's trace file follows [param] of global.ini: a trace.txt of
// 0x9F0000 bytes or more is moved to trace_old.txt before the run writes;
// "trace=0" writes no trace file and discards the buffered banner.
TEST(kez_process, the_service_trace_follows_global_ini)
{
    struct row {
        std::string ini;
        uint64_t old_size;
        bool rolled, written;
    };
    const row rows[] = {
        {"", 0x9F0000, true, true},
        {"", 0x9F0000 - 1, false, true},
        {"[param]\r\ntrace=0\r\n", 0, false, false},
    };
    for (const row& r : rows) {
        machine::test_root root;
        const std::filesystem::path dir = root.path() / "c/ProgramData/Tumo/korvalune";
        std::filesystem::create_directories(dir);
        if (!r.ini.empty())
            std::ofstream(dir / "global.ini") << r.ini;
        if (r.old_size) {
            std::ofstream(dir / "trace.txt").close();
            std::filesystem::resize_file(dir / "trace.txt", r.old_size);
        }
        kez_test::run_options key;
        key.input = "x";
        const outcome o = kez_test::run_program(KEZ_PROGRAM, {"-win32"}, key);
        EXPECT_EQ(o.exit_code, 0) << r.old_size << r.ini;
        std::error_code ec;
        EXPECT_EQ(std::filesystem::exists(dir / "trace_old.txt"), r.rolled) << r.old_size << r.ini;
        if (r.rolled)
            EXPECT_EQ(std::filesystem::file_size(dir / "trace_old.txt", ec), r.old_size);
        std::ifstream in(dir / "trace.txt", std::ios::binary);
        const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(trace.find(" service v") != std::string::npos, r.written) << r.old_size << r.ini;
    }
}

TEST(kez_process, modes_that_change_the_machine_need_admin_rights)
{
    machine::test_root root;
    open_to_all(root.path());
    // A velkond is there: the refusal comes before it is called.
    std::filesystem::create_directories(root.path() / "c/x");
    std::filesystem::copy_file(FAKE_VELKOND, root.path() / "c/x/velkond.dll");
    kez_test::run_options as_nobody;
    as_nobody.user = 65534;
    struct row {
        std::vector<std::string> words;
        std::string err;
    };
    const row rows[] = {
        {{"-win32"}, "You need admin rights for -win32 mode\n"},
        {{"-dllpath", "C:\\x\\velkond.dll", "-install_driver"},
         "You need admin rights for -install_driver mode: nothing was changed\n"},
        {{"-dllpath", "C:\\x\\velkond.dll", "-uninstall_driver"},
         "You need admin rights for -uninstall_driver mode: nothing was changed\n"},
    };
    for (const row& r : rows) {
        const outcome o = kez_test::run_program(KEZ_PROGRAM, r.words, as_nobody);
        if (o.exit_code == kez_test::cannot_change_user) GTEST_SKIP() << "cannot change to an unprivileged user here";
        EXPECT_EQ(o.exit_code, 1) << r.words.back();
        EXPECT_EQ(o.out, "") << r.words.back();
        EXPECT_EQ(o.err, r.err) << r.words.back();
    }
}

TEST(kez_process, modes_of_velkond_call_its_exports)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c/x");
    std::filesystem::copy_file(FAKE_VELKOND, root.path() / "c/x/velkond.dll");
    struct row {
        std::vector<std::string> words;
        int exit_code;
        std::string out;
    };
    const row rows[] = {
        {{"-tcpview"}, 0, "dump_connections\n"},
        {{"-calib", "a", "b"}, 0, "calibrate_burst 2 a b\n"},
        {{"-calib"}, 0, "calibrate_burst 0 null\n"},
        {{"-calibfile", "a"}, 41, "calibrate_file 1 a\n"},
        {{"-install_driver"}, 7,
         "install_driver_ex  C:\\ProgramData\\Tumo\\korvalune\\trace.txt 1\nDriver installation finished with code 7\n"},
        // The exit code is the install's result.
        {{"-uninstall_driver"}, 2,
         "uninstall_driver_ex C:\\ProgramData\\Tumo\\korvalune\\trace.txt 1\nDriver uninstallation finished with code 2\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> words{"-dllpath", "C:\\X\\velkond.dll"};
        words.insert(words.end(), r.words.begin(), r.words.end());
        const outcome o = run_kez(words);
        EXPECT_EQ(o.exit_code, r.exit_code) << r.words[0];
        EXPECT_EQ(o.out, r.out) << r.words[0];
        EXPECT_EQ(o.err, "") << r.words[0];
    }
    // A failed removal exits with its code and says why, and where its steps are.
    std::filesystem::create_directories(root.path() / "c/ProgramData/Tumo/korvalune");
    std::ofstream(root.path() / "c/ProgramData/Tumo/korvalune/fake_install_result") << "3";
    const outcome o = run_kez({"-dllpath", "C:\\X\\velkond.dll", "-uninstall_driver"});
    EXPECT_EQ(o.exit_code, 3);
    EXPECT_EQ(o.out, "uninstall_driver_ex C:\\ProgramData\\Tumo\\korvalune\\trace.txt 1\n"
                     "Driver uninstallation finished with code 3\n");
    EXPECT_EQ(o.err, "kez: -uninstall_driver: driver (un)installation failed and the system must be rebooted; the "
                     "steps are in C:\\ProgramData\\Tumo\\korvalune\\trace.txt\n");
}

}  // namespace
