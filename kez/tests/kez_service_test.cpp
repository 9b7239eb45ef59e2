// kez_service_test.cpp: the service entry of kez: its control handler's
// lines for power and session events and unknown controls, and kez started
// by the service control manager with a stand-in velkond: start-pending
// while the service core starts, running after its start, stopped with its
// error after a failed one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/trace/string_trace.h"
#include "kez/service_host.h"
#include "platform/machine/test_root.h"
#include "platform/win32/service/service.h"
#include "platform/win32/sync/win_error.h"

namespace {

// The lines that the handler writes to the trace list for each control.
TEST(kez_handler, power_session_and_unknown_controls)
{
    // The control and event type go to the handler as arguments of their own, while the session id
    // travels inside the notification.
    struct step { uint32_t control, event_type, session; };
    struct row {
        std::vector<step> steps;
        // Only the result of the last step is compared, but the trace must hold the lines of all
        // steps in order.
        uint32_t last_result;
        std::string trace;
    };
    // An event type without a special meaning still succeeds: power event 10 gets the number line
    // and no suspend or resume line, and session change 42 is shown in decimal and hex (42 2a).
    // Control 2 is the one refused, with 120, the Win32 error for a call that is not implemented.
    const row rows[] = {
        {{{13, 4, 0}}, 0, "srv: HandlerEx 0xd\nSERVICE_CONTROL_POWEREVENT 4\nPower suspend\n"},
        {{{13, 18, 0}}, 0, "srv: HandlerEx 0xd\nSERVICE_CONTROL_POWEREVENT 18\nPower resume\n"},
        {{{13, 10, 0}}, 0, "srv: HandlerEx 0xd\nSERVICE_CONTROL_POWEREVENT 10\n"},
        {{{2, 0, 0}}, 120, "srv: HandlerEx 0x2\nunknown service control 2\n"},
        {{{4, 0, 0}}, 0, "srv: HandlerEx 0x4\n"},
        // Connect, lock, unlock: the lock forgets the connect, so no token query.
        {{{14, 1, 3}, {14, 7, 0}, {14, 8, 0}}, 0,
         "srv: HandlerEx 0xe\nsrv: session change: console connect\nsrv: session id 3\n"
         "srv: HandlerEx 0xe\nsrv: session change: session lock\n"
         "srv: HandlerEx 0xe\nsrv: session change: session unlock\n"},
        {{{14, 42, 0}}, 0, "srv: HandlerEx 0xe\nsrv: session change: unknown (42 2a)\n"},
    };
    for (const row& r : rows) {
        std::string text;
        // The sink writes into text and sits in a list shared by the whole process, so it has to
        // be removed before either local goes out of scope. A fresh pair for each row keeps one
        // row's lines out of the next.
        cl::string_trace sink(&text);
        cl::tracer_add(&cl::msg_tracer, &sink);
        uint32_t result = 0;
        for (const step& s : r.steps) {
            win::wtssession_notification n;
            n.session_id = s.session;
            result = kez::handler_ex(s.control, s.event_type, &n, nullptr);
        }
        cl::tracer_remove(&cl::msg_tracer, &sink);
        EXPECT_EQ(result, r.last_result) << r.trace;
        EXPECT_EQ(text, r.trace);
    }
}

// Connect then unlock: one token query, which here has no library to ask.
TEST(kez_handler, an_unlock_after_a_console_connect_queries_the_token)
{
    std::string text;
    cl::string_trace sink(&text);
    cl::tracer_add(&cl::msg_tracer, &sink);
    win::wtssession_notification n;
    n.session_id = 1;
    // The handler remembers the connect between calls, and that is what makes the following
    // unlocks ask for the token.
    kez::handler_ex(14, 1, &n, nullptr);
    kez::handler_ex(14, 8, &n, nullptr);
    kez::handler_ex(14, 8, &n, nullptr);   // the flag stays after a failed query
    cl::tracer_remove(&cl::msg_tracer, &sink);
    const std::string query = "srv: WTSQueryUserToken error ";
    const size_t first = text.find(query);
    // Stops here when no query was made, since first + 1 would wrap to 0 and the second search
    // would prove nothing.
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(query, first + 1), std::string::npos) << text;
}

// Runs kez as an installed service in its own machine root. The member order matters: root is
// built before the manager is opened and is destroyed after the destructor's body has stopped and
// deleted the service.
struct kez_service_fixture : ::testing::Test {
    machine::test_root root;
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    // Null means nothing to clean up: before install, and again once a test has deleted its
    // service itself.
    win::sc_handle service = nullptr;

    kez_service_fixture()
    {
        // Folder c/x below the root is C:\x in the service's command line.
        std::filesystem::create_directories(root.path() / "c/x");
        std::filesystem::copy_file(FAKE_VELKOND, root.path() / "c/x/velkond.dll");
    }
    ~kez_service_fixture() override
    {
        // Stops the service before deleting it, and closes the handle last because each call needs
        // it. The stop's result is ignored, as the service may have stopped already; the wait then
        // ends at its first query.
        if (service) {
            win::service_status st;
            win::control_service(service, win::service_control_stop, &st);
            wait_state(win::service_stopped);
            win::delete_service(service);
            win::close_service_handle(service);
        }
        win::close_service_handle(manager);
        ::unsetenv("FAKE_VELKOND_START_FAILS");
        ::unsetenv("FAKE_VELKOND_START_HOLD");
    }
    void install(const std::string& library)
    {
        // The quotes keep a program path with spaces in one piece. The library gets none, so it
        // must be a path without spaces. The line is widened character by character further down,
        // which suits ASCII only.
        const std::string line = "\"" + std::string(KEZ_PROGRAM) + "\" -service -dllpath " + library;
        service = win::create_service_w(manager, u"KorvaluneS", nullptr, win::service_all_access,
                                        win::service_win32_own_process, win::service_auto_start,
                                        win::service_error_normal, std::u16string(line.begin(), line.end()).c_str());
        ASSERT_NE(service, nullptr);
    }
    // Polls until the state; a generous bound ends a hang.
    win::service_status wait_state(uint32_t state)
    {
        win::service_status st;
        // At most 3000 polls of 10 ms, about 30 seconds. A timeout or failed query also returns,
        // so callers must check current_state themselves.
        for (int i = 0; i < 3000; ++i) {
            if (!win::query_service_status(service, &st) || st.current_state == state)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return st;
    }
    std::string output()
    {
        // The log is named after the service in lower case. While it does not exist the result is
        // an empty string, so tests can poll this from the start.
        std::ifstream in(root.path() / "objects" / "services" / "korvalunes.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(kez_service_fixture, runs_the_service_core_until_the_stop_control)
{
    // The core's start is held: the manager sees start-pending until it returns.
    const std::filesystem::path release = root.path() / "release_start";
    ::setenv("FAKE_VELKOND_START_HOLD", release.c_str(), 1);
    install("C:\\x\\velkond.dll");
    // The start call returns while the core is still held, because the release file is created
    // only further down by this same thread.
    ASSERT_TRUE(win::start_service_w(service, 0, nullptr)) << win::get_last_error();
    // Waits for the line written on entering the core's start, so the pending state checked next
    // belongs to the held start and not just to a process being launched.
    for (int i = 0; i < 3000 && output().find("start_service()\n") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    win::service_status pending;
    ASSERT_TRUE(win::query_service_status(service, &pending));
    EXPECT_EQ(pending.current_state, win::service_start_pending);
    // Creating the empty file is the whole signal; the temporary stream closes it at once.
    std::ofstream{release};
    EXPECT_EQ(wait_state(win::service_running).current_state, win::service_running);
    win::service_status st;
    EXPECT_TRUE(win::control_service_event(service, 13, 4, 0, &st));
    ASSERT_TRUE(win::control_service(service, win::service_control_stop, &st));
    EXPECT_EQ(st.current_state, win::service_stopped);
    EXPECT_EQ(st.win32_exit_code, 0u);
    // The stopped state can be seen before the last lines are in the log, so the text is polled
    // for separately.
    for (int i = 0; i < 3000 && output().find("stop_service_ex") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string out = output();
    // Each search spans several lines, so it also proves their order and that nothing was written
    // between them.
    EXPECT_NE(out.find("srv: service_start\nstart_service()\nstart_service_ex 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SERVICE_CONTROL_POWEREVENT 4\nPower suspend\n"), std::string::npos) << out;
    EXPECT_NE(out.find("srv: HandlerEx 0x1\nstop_service()\nstop_service_ex 1\n"), std::string::npos) << out;
}

// A service core that did not start is never reported running: the service
// stops with the error of its start.
TEST_F(kez_service_fixture, a_failed_start_reports_stopped_with_its_error)
{
    // In the first row the library loads but its start fails: 1066 is the Win32 code that points
    // to the service's specific code, here 1. In the second the library does not exist: 126,
    // module not found, with specific code 0.
    struct row { const char* library; bool core_fails; uint32_t exit_code, specific; };
    const row rows[] = {{"C:\\x\\velkond.dll", true, 1066, 1}, {"C:\\x\\none.dll", false, 126, 0}};
    for (const row& r : rows) {
        // The variable outlives a row, so the second row has to clear what the first one set.
        if (r.core_fails)
            ::setenv("FAKE_VELKOND_START_FAILS", "1", 1);
        else
            ::unsetenv("FAKE_VELKOND_START_FAILS");
        install(r.library);
        win::start_service_w(service, 0, nullptr);
        const win::service_status st = wait_state(win::service_stopped);
        EXPECT_EQ(st.current_state, win::service_stopped) << r.library;
        EXPECT_EQ(st.win32_exit_code, r.exit_code) << r.library;
        EXPECT_EQ(st.service_specific_exit_code, r.specific) << r.library;
        EXPECT_NE(output().find("start_service reported an error\n"), std::string::npos) << output();
        // Both rows install under the same service name, so the first must be deleted before the
        // next install. Clearing the handle keeps the destructor from using it after it was
        // closed.
        win::delete_service(service);
        win::close_service_handle(service);
        service = nullptr;
    }
}

}  // namespace
