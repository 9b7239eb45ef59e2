// service_control_test.cpp: the service control manager through its calls:
// registration, start of a service process, controls from this process,
// status, deletion with the marked-for-deletion state, the dispatcher of a
// process that the manager did not start, and a driver's service as its
// kernel host reports it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/host/tests/fake_login_manager.h"
#include "platform/machine/test_root.h"
#include "platform/win32/file/file.h"
#include "platform/win32/service/service.h"
#include "platform/win32/service/service_state.h"
#include "platform/win32/sync/win_error.h"

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

struct scm_fixture : ::testing::Test {
    machine::test_root root;
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    ~scm_fixture() override
    {
        if (win::sc_handle s = win::open_service_w(manager, u"TestSvc", win::service_all_access)) {
            win::service_status st;
            win::control_service(s, win::service_control_stop, &st);
            wait_state(s, win::service_stopped);
            win::close_service_handle(s);
        }
        win::close_service_handle(manager);
    }
    win::sc_handle create(const std::string& arguments = "")
    {
        std::string line = "\"" + std::string(TEST_SERVICE) + "\"" + (arguments.empty() ? "" : " " + arguments);
        return win::create_service_w(manager, u"TestSvc", nullptr, win::service_all_access,
                                     win::service_win32_own_process, win::service_demand_start,
                                     win::service_error_normal, wide(line).c_str());
    }
    // Polls the status until the state; a generous bound ends a hang.
    static bool wait_state(win::sc_handle s, uint32_t state)
    {
        for (int i = 0; i < 3000; ++i) {
            win::service_status st;
            if (!win::query_service_status(s, &st))
                return state == win::service_stopped;
            if (st.current_state == state)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string log()
    {
        std::ifstream in(root.path() / "objects" / "services" / "test_service.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(scm_fixture, start_control_and_stop)
{
    win::sc_handle s = create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(win::get_last_error(), win::error_service_exists);
    win::service_status st;
    ASSERT_TRUE(win::query_service_status(s, &st));
    EXPECT_EQ(st.current_state, win::service_stopped);
    EXPECT_FALSE(win::control_service(s, win::service_control_stop, &st));
    EXPECT_EQ(win::get_last_error(), win::error_service_not_active);

    ASSERT_TRUE(win::start_service_w(s, 0, nullptr)) << win::get_last_error();
    ASSERT_TRUE(wait_state(s, win::service_running));
    EXPECT_FALSE(win::start_service_w(s, 0, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_service_already_running);

    // A power event is delivered with its type; a control the service does
    // not accept never reaches it; a refused one gives the handler's error.
    EXPECT_TRUE(win::control_service_event(s, win::service_control_powerevent, 4, 0, &st));
    EXPECT_EQ(st.current_state, win::service_running);
    EXPECT_FALSE(win::control_service_event(s, win::service_control_sessionchange, 1, 7, &st));
    EXPECT_EQ(win::get_last_error(), win::error_invalid_service_control);
    EXPECT_FALSE(win::control_service(s, 200, &st));
    EXPECT_EQ(win::get_last_error(), win::error_call_not_implemented);

    ASSERT_TRUE(win::control_service(s, win::service_control_stop, &st));
    EXPECT_EQ(st.current_state, win::service_stopped);
    EXPECT_EQ(st.win32_exit_code, 0u);
    ASSERT_TRUE(wait_state(s, win::service_stopped));
    for (int i = 0; i < 3000 && log().find("dispatcher returned") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(log(), "control 13 4 0\ncontrol 200 0 0\ncontrol 1 0 0\ndispatcher returned\n");
    // Stopped, it starts again.
    ASSERT_TRUE(win::start_service_w(s, 0, nullptr)) << win::get_last_error();
    ASSERT_TRUE(wait_state(s, win::service_running));
    win::close_service_handle(s);
}

// The login manager's events reach a running service as the platform's
// power and session controls, each only while the service accepts it.
TEST_F(scm_fixture, sleep_wake_up_and_sessions_of_the_login_manager_reach_the_handler)
{
    struct row {
        const char* arguments;
        const char* label;   // of the session's object path
        std::string expected;
    };
    const row rows[] = {
        {"-sessions", "c7", "control 13 4 0\ncontrol 13 18 0\ncontrol 13 7 0\ncontrol 14 7 7\ncontrol 14 2 7\n"
                            "control 14 1 7\ncontrol 14 5 9\ncontrol 14 6 9\n"},
        // The manager writes a leading digit as '_' and its code: session 2.
        {"-sessions", "_32", "control 13 4 0\ncontrol 13 18 0\ncontrol 13 7 0\ncontrol 14 7 2\ncontrol 14 2 2\n"
                             "control 14 1 2\ncontrol 14 5 9\ncontrol 14 6 9\n"},
        {"", "c7", "control 13 4 0\ncontrol 13 18 0\ncontrol 13 7 0\n"},
    };
    for (const row& r : rows) {
        host_test::login_bus bus(r.label);   // named in the environment the service process gets
        host_test::fake_login_manager* login = bus.login();
        if (!login) GTEST_SKIP() << "no dbus-daemon (Debian package dbus-daemon)";
        std::filesystem::remove(root.path() / "objects" / "services" / "test_service.log");
        win::sc_handle s = create(r.arguments);
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(win::start_service_w(s, 0, nullptr)) << win::get_last_error();
        ASSERT_TRUE(wait_state(s, win::service_running));
        // The service's watcher lists the sessions once it has subscribed,
        // then reads whether each is active.
        ASSERT_TRUE(login->wait_for_call("ListSessions"));
        ASSERT_TRUE(login->wait_for_call("Get"));
        login->prepare_for_sleep(true);
        login->prepare_for_sleep(false);
        login->lock();
        login->set_active(true);   // as it was: nothing
        login->set_active(false);
        login->set_active(true, true);
        login->session_signal("SessionNew", "c9");
        login->session_signal("SessionRemoved", "c9");
        // Last a suspend: once it is in the log, so is every event before it.
        login->prepare_for_sleep(true);
        const std::string all = r.expected + "control 13 4 0\n";
        for (int i = 0; i < 3000 && log() != all; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(log(), all) << r.arguments;
        win::service_status st;
        ASSERT_TRUE(win::control_service(s, win::service_control_stop, &st));
        ASSERT_TRUE(wait_state(s, win::service_stopped));
        ASSERT_TRUE(win::delete_service(s));
        win::close_service_handle(s);
    }
}

// A service whose process tears down slowly after its stopped report: stop
// pending (with the wait hint) until the process has ended, and no second
// process starts before.
TEST_F(scm_fixture, stopped_only_once_its_process_has_ended)
{
    win::sc_handle s = create("-linger");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(win::start_service_w(s, 0, nullptr)) << win::get_last_error();
    ASSERT_TRUE(wait_state(s, win::service_running));
    win::service_status st;
    ASSERT_TRUE(win::control_service(s, win::service_control_stop, &st));
    EXPECT_EQ(st.current_state, win::service_stopped);   // the service's own report
    ASSERT_TRUE(win::query_service_status(s, &st));
    EXPECT_EQ(st.current_state, win::service_stop_pending);
    EXPECT_EQ(st.wait_hint, win::scm::stop_wait_hint_ms);
    EXPECT_FALSE(win::start_service_w(s, 0, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_service_already_running);
    std::ofstream(root.path() / "objects" / "services" / "test_service.release") << "";
    ASSERT_TRUE(wait_state(s, win::service_stopped));
    EXPECT_NE(log().find("released\n"), std::string::npos);
    ASSERT_TRUE(win::start_service_w(s, 0, nullptr)) << win::get_last_error();
    EXPECT_TRUE(wait_state(s, win::service_running));
    win::close_service_handle(s);
}

// A service process killed outright: stopped (process aborted) as soon as
// the process has ended, though nobody has reaped it yet; a start follows.
TEST_F(scm_fixture, a_killed_process_is_stopped_at_once)
{
    win::sc_handle s = create();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(win::start_service_w(s, 0, nullptr)) << win::get_last_error();
    ASSERT_TRUE(wait_state(s, win::service_running));
    win::scm::status_record r;
    ASSERT_TRUE(win::scm::read_status(u"TestSvc", r));
    ASSERT_GT(r.pid, 0);
    ASSERT_EQ(::kill(r.pid, SIGKILL), 0);
    // Until the kernel has ended it (bounded): gone, or a zombie.
    const std::string stat = "/proc/" + std::to_string(r.pid) + "/stat";
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t paren = text.rfind(')');
        if (text.empty() || (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z'))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    win::service_status st;
    ASSERT_TRUE(win::query_service_status(s, &st));
    EXPECT_EQ(st.current_state, win::service_stopped);
    EXPECT_EQ(st.win32_exit_code, win::error_process_aborted);
    ASSERT_TRUE(win::start_service_w(s, 0, nullptr)) << win::get_last_error();
    EXPECT_TRUE(wait_state(s, win::service_running));
    win::close_service_handle(s);
}

TEST_F(scm_fixture, a_running_service_is_marked_for_deletion_and_goes_when_it_stops)
{
    win::sc_handle s = create();
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(win::start_service_w(s, 0, nullptr));
    ASSERT_TRUE(wait_state(s, win::service_running));
    ASSERT_TRUE(win::delete_service(s));
    EXPECT_FALSE(win::delete_service(s));
    EXPECT_EQ(win::get_last_error(), win::error_service_marked_for_delete);
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(win::get_last_error(), win::error_service_marked_for_delete);
    win::sc_handle again = win::open_service_w(manager, u"testsvc", win::service_all_access);
    ASSERT_NE(again, nullptr);
    win::close_service_handle(again);

    win::service_status st;
    ASSERT_TRUE(win::control_service(s, win::service_control_stop, &st));
    EXPECT_EQ(win::open_service_w(manager, u"TestSvc", win::service_all_access), nullptr);
    EXPECT_EQ(win::get_last_error(), win::error_service_does_not_exist);
    win::close_service_handle(s);

    // A stopped service is removed at once and can be registered anew.
    s = create();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(win::delete_service(s));
    EXPECT_EQ(win::open_service_w(manager, u"TestSvc", win::service_all_access), nullptr);
    win::close_service_handle(s);
}

TEST_F(scm_fixture, a_driver_service_runs_while_its_host_reports_the_driver_loaded)
{
    win::sc_handle s = win::create_service_w(manager, u"KvDriver", nullptr, win::service_all_access,
                                             win::service_kernel_driver, 1, win::service_error_normal,
                                             u"\\SystemRoot\\System32\\drivers\\kvdriver.sys");
    ASSERT_NE(s, nullptr);
    win::service_status st;
    // No host has it loaded: the manager does not load it itself.
    EXPECT_FALSE(win::start_service_w(s, 0, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_not_supported);
    ASSERT_TRUE(win::query_service_status(s, &st));
    EXPECT_EQ(st.current_state, win::service_stopped);

    // This process stands for the host (the record names the key's name in
    // any case).
    ASSERT_TRUE(win::scm::report_driver_state(u"kvdriver", win::service_running));
    ASSERT_TRUE(win::query_service_status(s, &st));
    EXPECT_EQ(st.current_state, win::service_running);
    EXPECT_EQ(st.service_type, win::service_kernel_driver);
    EXPECT_FALSE(win::start_service_w(s, 0, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_service_already_running);
    EXPECT_FALSE(win::control_service(s, win::service_control_stop, &st));
    EXPECT_EQ(win::get_last_error(), win::error_invalid_service_control);

    ASSERT_TRUE(win::scm::report_driver_state(u"KvDriver", win::service_stopped));
    ASSERT_TRUE(win::query_service_status(s, &st));
    EXPECT_EQ(st.current_state, win::service_stopped);
    EXPECT_EQ(st.win32_exit_code, 0u);

    // A host that ends with the driver loaded leaves its service stopped.
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0)
        ::_exit(win::scm::report_driver_state(u"KvDriver", win::service_running) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(win::query_service_status(s, &st));
    EXPECT_EQ(st.current_state, win::service_stopped);
    EXPECT_EQ(st.win32_exit_code, win::error_process_aborted);

    EXPECT_TRUE(win::delete_service(s));
    win::close_service_handle(s);
}

TEST_F(scm_fixture, a_process_that_never_connects_fails_its_start)
{
    struct row { std::string arguments; uint32_t error; };
    const row rows[] = {{"-exit", win::error_process_aborted}};
    for (const row& r : rows) {
        win::sc_handle s = create(r.arguments);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(win::start_service_w(s, 0, nullptr)) << r.arguments;
        EXPECT_EQ(win::get_last_error(), r.error) << r.arguments;
        win::service_status st;
        ASSERT_TRUE(win::query_service_status(s, &st));
        EXPECT_EQ(st.current_state, win::service_stopped);
        EXPECT_TRUE(win::delete_service(s));
        win::close_service_handle(s);
    }
    // A program that is not there.
    win::sc_handle s = win::create_service_w(manager, u"TestSvc", nullptr, win::service_all_access,
                                             win::service_win32_own_process, win::service_demand_start,
                                             win::service_error_normal, u"C:\\nowhere\\none.exe -service");
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(win::start_service_w(s, 0, nullptr));
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);
    EXPECT_TRUE(win::delete_service(s));
    win::close_service_handle(s);
}

// An installer copies the service's program through the file calls, which
// give the copy no execute bits: it starts all the same.
TEST_F(scm_fixture, a_program_copied_through_the_file_calls_starts)
{
    std::filesystem::create_directories(root.path() / "c" / "Svc");
    std::filesystem::copy_file(TEST_SERVICE, root.path() / "c" / "Svc" / "source.exe");
    ASSERT_TRUE(win::copy_file_w(u"C:\\Svc\\source.exe", u"C:\\Svc\\svc.exe", false));
    std::filesystem::permissions(root.path() / "c" / "Svc" / "svc.exe",
                                 std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::remove);
    win::sc_handle s = win::create_service_w(manager, u"TestSvc", nullptr, win::service_all_access,
                                             win::service_win32_own_process, win::service_demand_start,
                                             win::service_error_normal, u"\"C:\\Svc\\svc.exe\"");
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(win::start_service_w(s, 0, nullptr)) << win::get_last_error();
    EXPECT_TRUE(wait_state(s, win::service_running));
    win::close_service_handle(s);
}

TEST(scm_dispatcher, a_process_the_manager_did_not_start_gets_no_connection)
{
    const char* saved = std::getenv("KORVALUNE_SERVICE_NAME");
    ASSERT_EQ(saved, nullptr);
    const win::service_table_entry_a table[] = {{"TestSvc", [](uint32_t, char**) {}}, {nullptr, nullptr}};
    EXPECT_FALSE(win::start_service_ctrl_dispatcher_a(table));
    EXPECT_EQ(win::get_last_error(), win::error_failed_service_controller_connect);
    EXPECT_EQ(win::register_service_ctrl_handler_ex_a("TestSvc", [](uint32_t, uint32_t, void*, void*) { return 0u; },
                                                      nullptr),
              nullptr);
    EXPECT_EQ(win::get_last_error(), win::error_service_not_in_exe);
}

}  // namespace
