// system_events_x11_test.cpp: the system's events as the windows of a
// desktop process get them: sleep and wake-up from a login manager of the
// test's own on a private system bus, the session's lock, unlock and
// switches, the X server's screen resized through RandR, and network
// interfaces made and removed in a network namespace of the test's own.
// Each case runs in a process of its own, which enters the namespace and
// names the bus before its first window.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/window/tests/xvfb_server.h"
#include "platform/gui/device_notify.h"
#include "platform/gui/system_events.h"
#include "platform/host/tests/fake_login_manager.h"
#include "platform/gui/window_system.h"
#include "platform/win32/module/module.h"

namespace {

struct seen_message {
    gui::hwnd window;
    uint32_t message;
    gui::wparam w;
    gui::lparam l;
    std::u16string device;   // the interface's path of WM_DEVICECHANGE
};

std::vector<seen_message>* seen = nullptr;

gui::lresult record_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (seen && (message == gui::wm_powerbroadcast || message == gui::wm_wtssession_change ||
                 message == gui::wm_displaychange || message == gui::wm_devicechange)) {
        seen_message m{window, message, w, l, {}};
        // The path lives only while the message is sent.
        if (message == gui::wm_devicechange && l)
            m.device = reinterpret_cast<const gui::dev_broadcast_deviceinterface_w*>(l)->name;
        seen->push_back(m);
    }
    return gui::def_window_proc_w(window, message, w, l);
}

// A program run to its end; its exit status.
int run(std::vector<std::string> arguments)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = -1;
    if (child > 0) waitpid(child, &status, 0);
    return status;
}

// The suite's cases share one process: the namespace, the bus and the login
// manager are the suite's.
class system_events : public window_test::x11_fixture<::testing::Test> {
protected:
    static void SetUpTestSuite()
    {
        window_test::x11_fixture<::testing::Test>::SetUpTestSuite();
        // Before the first window: the window system's device socket hears
        // this namespace's devices, its bus connection goes to this bus.
        in_namespace() = unshare(CLONE_NEWNET) == 0;
        bus() = new host_test::login_bus("c7");
    }
    static void TearDownTestSuite()
    {
        delete bus();
        bus() = nullptr;
        window_test::x11_fixture<::testing::Test>::TearDownTestSuite();
    }
    static host_test::login_bus*& bus()
    {
        static host_test::login_bus* b = nullptr;
        return b;
    }
    static bool& in_namespace()
    {
        static bool in = false;
        return in;
    }

    void SetUp() override
    {
        login = bus()->login();
        if (!login) GTEST_SKIP() << "no dbus-daemon (Debian package dbus-daemon)";
        ASSERT_TRUE(login->ready());
        window_test::x11_fixture<::testing::Test>::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(gui::detail::system_events_sync(20000));
        seen = &messages;
        gui::wnd_class_ex_w cls{};
        cls.proc = record_proc;
        cls.class_name = u"system events test";
        gui::register_class_ex_w(&cls);   // once per process
    }
    void TearDown() override
    {
        for (gui::hwnd w : windows) gui::destroy_window(w);
        seen = nullptr;
    }

    gui::hwnd make_window()
    {
        gui::hwnd w = gui::create_window_ex_w(0, u"system events test", u"events", gui::ws_popup, 10, 10, 50, 50,
                                             nullptr, nullptr, nullptr, nullptr);
        windows.push_back(w);
        return w;
    }

    // What the window got of the message, in order.
    std::vector<seen_message> of(gui::hwnd window, uint32_t message) const
    {
        std::vector<seen_message> out;
        for (const seen_message& m : messages)
            if (m.window == window && m.message == message) out.push_back(m);
        return out;
    }

    // Takes the thread's messages until the window has count of the
    // message; false when 20 s passed first.
    bool wait_for(gui::hwnd window, uint32_t message, size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            gui::msg m;
            while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
            if (of(window, message).size() >= count) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            gui::wait_message(uint32_t(left.count()));
        }
    }

    static std::vector<uintptr_t> wparams(const std::vector<seen_message>& list)
    {
        std::vector<uintptr_t> out;
        for (const seen_message& m : list) out.push_back(uintptr_t(m.w));
        return out;
    }

    host_test::fake_login_manager* login = nullptr;
    std::vector<seen_message> messages;
    std::vector<gui::hwnd> windows;
};

TEST_F(system_events, sleep_and_wake_up_reach_every_top_level_window)
{
    const gui::hwnd shown = make_window(), hidden = make_window();
    gui::show_window(shown, gui::sw_shownoactivate);
    login->prepare_for_sleep(true);
    ASSERT_TRUE(wait_for(shown, gui::wm_powerbroadcast, 1));
    ASSERT_TRUE(wait_for(hidden, gui::wm_powerbroadcast, 1));
    login->prepare_for_sleep(false);
    ASSERT_TRUE(wait_for(shown, gui::wm_powerbroadcast, 3));
    ASSERT_TRUE(wait_for(hidden, gui::wm_powerbroadcast, 3));
    const std::vector<uintptr_t> expected = {gui::pbt_apmsuspend, gui::pbt_apmresumeautomatic,
                                             gui::pbt_apmresumesuspend};
    for (gui::hwnd w : {shown, hidden}) {
        EXPECT_EQ(wparams(of(w, gui::wm_powerbroadcast)), expected);
        for (const seen_message& m : of(w, gui::wm_powerbroadcast)) EXPECT_EQ(m.l, 0);
    }
}

TEST_F(system_events, the_sessions_lock_unlock_and_switches_reach_the_windows_registered_for_them)
{
    // Registered through the session library, as the programs do.
    win::hmodule library = win::load_library_w(u"C:\\Windows\\System32\\WTSAPI32.DLL");
    ASSERT_NE(library, nullptr);
    auto* register_fn = reinterpret_cast<bool (*)(gui::hwnd, uint32_t)>(
        win::get_proc_address(library, "WTSRegisterSessionNotification"));
    auto* unregister_fn =
        reinterpret_cast<bool (*)(gui::hwnd)>(win::get_proc_address(library, "WTSUnRegisterSessionNotification"));
    ASSERT_TRUE(register_fn && unregister_fn);
    const gui::hwnd left = make_window(), registered = make_window(), never = make_window();
    ASSERT_TRUE(register_fn(left, gui::notify_for_this_session));
    ASSERT_TRUE(register_fn(registered, gui::notify_for_this_session));
    ASSERT_TRUE(unregister_fn(left));
    EXPECT_FALSE(unregister_fn(never));
    EXPECT_FALSE(register_fn(reinterpret_cast<gui::hwnd>(uintptr_t(0x7777)), gui::notify_for_this_session));

    login->lock();
    login->unlock();
    login->set_active(false);
    login->set_active(false);   // no change: nothing
    login->set_active(true, true);
    login->lock();
    ASSERT_TRUE(wait_for(registered, gui::wm_wtssession_change, 5));
    const std::vector<seen_message> got = of(registered, gui::wm_wtssession_change);
    const std::vector<uintptr_t> expected = {gui::wts_session_lock, gui::wts_session_unlock,
                                             gui::wts_console_disconnect, gui::wts_console_connect,
                                             gui::wts_session_lock};
    EXPECT_EQ(wparams(got), expected);
    for (const seen_message& m : got) EXPECT_EQ(m.l, 7) << "the session number of \"c7\"";
    // The last one was posted after any for the others would have been.
    EXPECT_TRUE(of(left, gui::wm_wtssession_change).empty());
    EXPECT_TRUE(of(never, gui::wm_wtssession_change).empty());
    win::free_library(library);
}

TEST_F(system_events, a_screen_resized_through_randr_reaches_every_window_with_its_new_size)
{
    const gui::hwnd w = make_window();
    // The screen can shrink only once its one output is off.
    xcb_randr_get_screen_resources_current_reply_t* resources = xcb_randr_get_screen_resources_current_reply(
        client.x, xcb_randr_get_screen_resources_current(client.x, client.root), nullptr);
    ASSERT_NE(resources, nullptr);
    ASSERT_GT(resources->num_crtcs, 0);
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(resources)[0];
    free(xcb_randr_set_crtc_config_reply(
        client.x,
        xcb_randr_set_crtc_config(client.x, crtc, XCB_CURRENT_TIME, resources->config_timestamp, 0, 0, XCB_NONE,
                                  XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr));
    free(resources);
    xcb_generic_error_t* error =
        xcb_request_check(client.x, xcb_randr_set_screen_size_checked(client.x, client.root, 1280, 1024, 338, 270));
    ASSERT_EQ(error, nullptr) << int(error->error_code);

    const gui::lparam size = gui::lparam(1280 | (1024 << 16));
    const auto resized = [&] {
        for (const seen_message& m : of(w, gui::wm_displaychange))
            if (m.l == size) return true;
        return false;
    };
    for (size_t n = 1; !resized(); ++n) ASSERT_TRUE(wait_for(w, gui::wm_displaychange, n));
    EXPECT_EQ(of(w, gui::wm_displaychange).back().w, 32);
    EXPECT_EQ(gui::get_system_metrics(gui::sm_cxscreen), 1280);
    EXPECT_EQ(gui::get_system_metrics(gui::sm_cyscreen), 1024);
}

TEST_F(system_events, network_interfaces_made_and_removed_reach_the_windows_registered_for_their_class)
{
    if (!in_namespace()) GTEST_SKIP() << "no network namespace of the test's own (needs root)";
    if (access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "no ip (Debian package iproute2)";
    // The USB window comes first in the order of sending.
    const gui::hwnd usb = make_window(), net = make_window();
    gui::dev_broadcast_deviceinterface_w filter;
    std::memcpy(filter.class_guid, gui::guid_devinterface_usb_device, 16);
    gui::hdevnotify usb_handle = gui::register_device_notification_w(usb, &filter, gui::device_notify_window_handle);
    std::memcpy(filter.class_guid, gui::guid_devinterface_net, 16);
    gui::hdevnotify net_handle = gui::register_device_notification_w(net, &filter, gui::device_notify_window_handle);
    ASSERT_TRUE(usb_handle && net_handle);

    ASSERT_EQ(run({"/usr/sbin/ip", "link", "add", "kvev0", "type", "veth", "peer", "name", "kvev1"}), 0);
    ASSERT_EQ(run({"/usr/sbin/ip", "link", "del", "kvev0"}), 0);
    ASSERT_TRUE(wait_for(net, gui::wm_devicechange, 4));
    std::vector<std::pair<uintptr_t, std::u16string>> got;
    for (const seen_message& m : of(net, gui::wm_devicechange)) got.emplace_back(uintptr_t(m.w), m.device);
    std::sort(got.begin(), got.end());
    const std::u16string guid = u"#{cac88484-7515-4c03-82e6-71a87abac361}";
    const std::vector<std::pair<uintptr_t, std::u16string>> expected = {
        {gui::dbt_devicearrival, u"\\\\?\\NET#kvev0" + guid},
        {gui::dbt_devicearrival, u"\\\\?\\NET#kvev1" + guid},
        {gui::dbt_deviceremovecomplete, u"\\\\?\\NET#kvev0" + guid},
        {gui::dbt_deviceremovecomplete, u"\\\\?\\NET#kvev1" + guid}};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(of(usb, gui::wm_devicechange).empty());
    gui::unregister_device_notification(usb_handle);
    gui::unregister_device_notification(net_handle);
}

}  // namespace
