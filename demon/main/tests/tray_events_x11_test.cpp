// tray_events_x11_test.cpp: the main window and the window that waits for
// the session, on an X server of the suite's own, getting the system's
// events from a login manager of the test's own on a private system bus:
// a wake-up signals the driver and is traced, the session's lock is traced,
// leaving the session ends the main loop for the wait, and coming back asks
// for the restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/window/tests/xvfb_server.h"
#include "demon/main/tests/driver_calls.h"
#include "demon/main/tests/tray_fixture.h"
#include "platform/gui/system_events.h"
#include "platform/host/tests/fake_login_manager.h"

namespace {

// The suite's cases share one process, and with it the bus.
class tray_desktop_events : public window_test::x11_fixture<tray_test::tray_fixture> {
protected:
    static void SetUpTestSuite()
    {
        window_test::x11_fixture<tray_test::tray_fixture>::SetUpTestSuite();
        // Before the first window: the window system's bus connection goes
        // to this bus.
        bus() = new host_test::login_bus("3");
    }
    static void TearDownTestSuite()
    {
        delete bus();
        bus() = nullptr;
        window_test::x11_fixture<tray_test::tray_fixture>::TearDownTestSuite();
    }
    static host_test::login_bus*& bus()
    {
        static host_test::login_bus* b = nullptr;
        return b;
    }

    void SetUp() override
    {
        login = bus()->login();
        if (!login) GTEST_SKIP() << "no dbus-daemon (Debian package dbus-daemon)";
        ASSERT_TRUE(login->ready());
        window_test::x11_fixture<tray_test::tray_fixture>::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(gui::detail::system_events_sync(20000));
        // The session library of the desktop, bound anew.
        demon::rebind_session_functions();
    }

    // Takes the thread's messages until done says so; false when 20 s
    // passed first. A WM_QUIT is noted in quit.
    bool pump_until(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            gui::msg m;
            while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
                if (m.message == gui::wm_quit)
                    quit = true;
                else
                    gui::dispatch_message_w(&m);
            }
            flush_traces();
            if (done()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            gui::wait_message(uint32_t(left.count()));
        }
    }
    bool traced(const std::string& text) const { return trace.find(text) != std::string::npos; }

    host_test::fake_login_manager* login = nullptr;
    bool quit = false;
};

TEST_F(tray_desktop_events, a_wake_up_signals_the_driver_and_the_power_trace_names_each_event)
{
    make_main_window();
    drvcall_test::fake_control_device device;
    tray_test::ku_calls calls;
    calls.listen(device);
    ASSERT_TRUE(demon::tray_driver().open(demon::tray_device_name));
    demon::tray().power_trace = true;
    login->prepare_for_sleep(true);
    login->prepare_for_sleep(false);
    ASSERT_TRUE(pump_until([&] { return traced("PBT_APMRESUMESUSPEND"); })) << trace;
    EXPECT_TRUE(traced("WM_POWERBROADCAST PBT_APMSUSPEND 0\nWM_POWERBROADCAST PBT_APMRESUMEAUTOMATIC 0\n"
                       "WM_POWERBROADCAST PBT_APMRESUMESUSPEND 0\n"))
        << trace;
    EXPECT_EQ(calls.taken(), std::vector<std::string>{"set_bind_event"});
    demon::tray().power_trace = false;
    demon::tray_driver().close();
}

TEST_F(tray_desktop_events, leaving_the_session_ends_the_main_loop_and_coming_back_asks_for_the_restart)
{
    demon::_speed_wnd& w = make_main_window();
    ASSERT_TRUE(demon::register_session_notification(w.hwnd));
    EXPECT_TRUE(demon::tray().session_registered);
    login->lock();
    login->set_active(false);
    ASSERT_TRUE(pump_until([&] { return quit; })) << trace;
    EXPECT_TRUE(demon::tray().restart);
    EXPECT_TRUE(demon::tray().session_wait);
    EXPECT_TRUE(traced("session change: session lock\nsession change: console disconnect\n")) << trace;
    demon::unregister_session_notification(w.hwnd);

    // The window that waits for the session.
    demon::tray().restart = false;
    quit = false;
    demon::_user_switch_wnd away;
    away.create_window(0x20B, nullptr, nullptr, nullptr, u"Korvalune v13.10", 0x00CF0000, 0, nullptr, nullptr,
                       nullptr);
    ASSERT_TRUE(demon::register_session_notification(away.hwnd));
    login->set_active(true);
    ASSERT_TRUE(pump_until([&] { return quit; })) << trace;
    EXPECT_TRUE(demon::tray().restart);
    EXPECT_TRUE(traced("session change: console connect\n")) << trace;
    away.on_destroy();
    away.destroy_window();
}

}  // namespace
