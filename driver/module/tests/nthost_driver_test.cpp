// nthost_driver_test.cpp: the driver module as the system runs it: nthost
// loads it from its service key in a fresh machine root, user processes
// reach its control device over the socket, SIGTERM or SIGINT unloads it
// cleanly, many users at once are all answered, the boot guard refuses one
// start, and the module leaves the kernel stand-in to nthost.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "driver/module/tests/driver_start_install.h"
#include "driver/module/tests/nthost_process.h"
#include "platform/device/client.h"
#include "platform/machine/test_root.h"

namespace {

using nthost_test::nthost_process;
using start_test::get_dword;
using start_test::get_text;
using start_test::service_key;

// The constructor below puts the module where this path leads: \SystemRoot stands for c/Windows
// under the machine root.
constexpr std::u16string_view image_path = u"\\SystemRoot\\System32\\drivers\\korvalune6.sys";

// A machine on which the installer has put the driver.
struct installed_machine {
    // The tests declare the machine before the nthost process. The child inherits the root when it
    // starts, and destruction in reverse order ends the process before its root goes.
    machine::test_root root;
    installed_machine(bool with_image = true)
    {
        // An empty path makes install_driver leave out ImagePath, and the link below is skipped
        // too, so a machine without an image has neither the registry value nor the file.
        start_test::install_driver(root.path(), with_image ? image_path : std::u16string_view());
        std::filesystem::path drivers = root.path() / "c" / "Windows" / "System32" / "drivers";
        std::filesystem::create_directories(drivers);
        if (with_image)
            std::filesystem::create_symlink(DRIVER_MODULE, drivers / "korvalune6.sys");
    }
    std::string trace() { return start_test::file_text(start_test::program_data_folder(root.path()) / "trace.txt"); }
};

std::u16string text_reply(const device::reply& r)
{
    // The reply is raw bytes holding UTF-16, two to a character; an odd last byte is dropped, so 5
    // bytes give 2 characters and 4 copied bytes.
    std::u16string text(r.output.size() / 2, u'\0');
    if (!text.empty())
        std::memcpy(text.data(), r.output.data(), text.size() * 2);
    return text;
}

TEST(nthost_driver, starts_from_the_service_key_serves_and_unloads_on_sigterm)
{
    installed_machine machine;
    nthost_process host({});
    std::string ready;
    // The device can be opened only once nthost has reported ready, so a timeout here ends the
    // test and prints the output so far.
    ASSERT_TRUE(host.wait_for_line("nthost: ready", &ready)) << host.all_output();
    EXPECT_NE(ready.find("korvalune6.sys"), std::string::npos) << ready;
    EXPECT_NE(ready.find("\\\\.\\Korvalune$d"), std::string::npos) << ready;

    std::shared_ptr<device::client_handle> h;
    // The name is in lower case here while the ready line shows a capital K, so the open has to
    // match without regard to case.
    ASSERT_EQ(device::client_handle::open(machine.root.path(), u"korvalune$d", h), nt::status::success);
    // This request loads the settings and opens the trace file, which the checks at the end of the
    // test read.
    EXPECT_EQ(h->call(0x80002030, nullptr, 0, 0).status, nt::status::success);
    EXPECT_EQ(h->call(0x80002004, nullptr, 0, 0).status, nt::status::not_supported);
    std::u16string command = u"gset latency";
    // The length is in bytes and leaves out a terminator: "gset latency" has 12 characters, so 24
    // bytes are sent.
    device::reply r = h->call(0x80002018, command.data(), uint32_t(command.size() * 2), 4096);
    EXPECT_EQ(r.status, nt::status::success);
    EXPECT_EQ(start_test::narrow(text_reply(r)), "latency = 2\n");
    // Closed before the signal, because a handle open during the unload would keep the device in
    // place.
    h->close();

    // stop() reads the output to its end before it collects the exit status, so the unload line
    // checked next is already in all_output().
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.all_output();
    EXPECT_NE(host.all_output().find("nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding\n"),
              std::string::npos)
        << host.all_output();
    std::string trace = machine.trace();
    size_t unload = trace.find(" Unload\r\n");
    ASSERT_NE(unload, std::string::npos) << trace;
    EXPECT_NE(trace.find(" _cexit() ...\r\n", unload), std::string::npos) << trace;
    EXPECT_EQ(get_dword(service_key, u"dont_load"), 0u);
    EXPECT_FALSE(get_text(service_key, u"load_log"));
}

// Twelve console users at once, each sending long lists of a command that
// reaches a stand-in of code not built yet: every list is answered, and
// nthost stays up and unloads the driver with nothing left in its pool.
TEST(nthost_driver, concurrent_command_lists_are_all_answered)
{
    installed_machine machine;
    nthost_process host({});
    ASSERT_TRUE(host.wait_for_line("nthost: ready")) << host.all_output();

    constexpr int clients = 12, lists = 2, commands = 500;
    std::u16string list = u"flush_usage_logs";
    // Starts at 1 because the list already holds one command. 500 commands with 499 separators
    // make 8499 characters, or 16998 bytes.
    for (int i = 1; i < commands; ++i)
        list += u";flush_usage_logs";
    std::string expected;
    for (int i = 0; i < commands; ++i)
        expected += "traffic stats flushed.\n";
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The counts are read after the joins.
    std::vector<int> answered(clients, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // The client number is captured by value because the loop changes it while threads run.
        // The rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            std::shared_ptr<device::client_handle> h;
            // Eleven others keep the device busy: on a loaded machine the
            // open's answer can take longer than the usual limit.
            if (device::client_handle::open(machine.root.path(), u"korvalune$d", h, std::chrono::minutes(3)) !=
                nt::status::success)
                return;
            for (int i = 0; i < lists; ++i) {
                // The expected answer is 500 lines of 23 characters, 23000 bytes in UTF-16, which
                // fits the 0x10000 bytes of output room.
                device::reply r = h->call(0x80002018, list.data(), uint32_t(list.size() * 2), 0x10000);
                if (r.status == nt::status::success && start_test::narrow(text_reply(r)) == expected)
                    ++answered[c];
            }
            h->close();
        });
    }
    for (std::thread& t : threads)
        t.join();
    // A client whose open failed returned early with a count of 0, so it shows up here under its
    // number.
    for (int c = 0; c < clients; ++c)
        EXPECT_EQ(answered[c], lists) << "client " << c;
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.all_output();
    EXPECT_NE(host.all_output().find("nthost: driver unloaded; pool: 0 blocks (0 bytes) outstanding\n"),
              std::string::npos)
        << host.all_output();
}

TEST(nthost_driver, the_boot_guard_refuses_one_start_and_sigint_stops_the_next)
{
    installed_machine machine;
    start_test::set_value(service_key, u"dont_load", machine::reg_dword, machine::reg_dword_bytes(1));
    {
        // The block ends the first process before the second starts on the same root. The cleared
        // guard passes from one to the other through the machine's registry.
        nthost_process refused({});
        EXPECT_EQ(refused.wait_for_end(), 1);
        EXPECT_EQ(refused.all_output().find("nthost: ready"), std::string::npos);
    }
    std::optional<std::string> log = get_text(service_key, u"load_log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->rfind("varo: stopped due to dont_load\n", 0), 0u) << *log;
    EXPECT_EQ(get_dword(service_key, u"dont_load"), 0u);

    nthost_process host({});
    ASSERT_TRUE(host.wait_for_line("nthost: ready")) << host.all_output();
    EXPECT_FALSE(get_text(service_key, u"load_log"));
    EXPECT_EQ(host.stop(SIGINT), 0) << host.all_output();
    EXPECT_NE(host.all_output().find("nthost: driver unloaded"), std::string::npos) << host.all_output();
}

TEST(nthost_driver, a_start_without_a_usable_image_is_refused)
{
    struct row {
        const char* what;
        bool image_path;
        std::vector<std::string> arguments;
    };
    const row rows[] = {
        {"no image path in the service key", false, {}},
        {"no service key of that name", true, {"--service", "Elsewhere"}},
        {"an image that is no module", true, {"--module", "/dev/null"}},
        {"a module without the entry", true, {"--module", NTHOST_PROGRAM}},
    };
    // Every row gets a fresh machine, so nothing a refused start leaves behind can affect the next
    // row.
    for (const row& r : rows) {
        installed_machine machine(r.image_path);
        nthost_process host(r.arguments);
        // wait_for_end gives -1 for a process that did not end normally, so asking for 1 tells an
        // orderly refusal from a crash.
        EXPECT_EQ(host.wait_for_end(), 1) << r.what;
        EXPECT_EQ(host.all_output().find("nthost: ready"), std::string::npos) << r.what;
    }
}

TEST(nthost_driver, the_module_leaves_the_kernel_stand_in_to_nthost)
{
    auto lines = [](const std::string& command) {
        std::string out;
        // The unique_ptr closes the pipe with pclose on each way out. If popen fails, the result
        // is an empty string, the same as when nm prints nothing.
        std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
        if (!p)
            return out;
        char buffer[4096];
        while (size_t n = fread(buffer, 1, sizeof buffer, p.get()))
            out.append(buffer, n);
        return out;
    };
    std::string defined = lines(std::string("nm -DC --defined-only ") + DRIVER_MODULE + " 2>/dev/null");
    std::string undefined = lines(std::string("nm -DC --undefined-only ") + DRIVER_MODULE + " 2>/dev/null");
    // Empty output means nm could not be run, and the searches below would then prove nothing, so
    // the test is skipped.
    if (defined.empty())
        GTEST_SKIP() << "nm is not available";
    EXPECT_NE(defined.find(" T driver_entry_wrapper\n"), std::string::npos);
    std::smatch m;
    // The capital letters are nm's marks for global code, data, zeroed data and read-only symbols.
    // Weak symbols, such as inline functions from headers, carry other letters and do not match.
    EXPECT_FALSE(std::regex_search(defined, m, std::regex(" [TDBR] (nt|machine|device|ndis|shared)::[^\n]*")))
        << "the module has its own copy of " << m.str();
    // The stand-ins' recorder belongs to the test binaries only.
    EXPECT_EQ(defined.find("standin_log"), std::string::npos);
    // Being undefined in the module, these functions have to be supplied by the process that loads
    // it, so both sides work on one kernel state.
    EXPECT_NE(undefined.find("ndis::register_device("), std::string::npos);
    EXPECT_NE(undefined.find("nt::complete_request("), std::string::npos);
}

}  // namespace
