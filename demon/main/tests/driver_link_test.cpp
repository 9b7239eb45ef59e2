// driver_link_test.cpp: the tray program's driver link against a control
// device of the test: the version check, the latency preference, the
// no-ping notification, the foreground report, the retry while the driver
// is missing, the link at start-up and the unload event.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/registry/winreg_key.h"
#include "common/timer/global_timers.h"
#include "demon/main/tests/tray_fixture.h"
#include "platform/gui/window_system.h"
#include "platform/nt/clock.h"
#include "platform/win32/registry/registry.h"

namespace {

using tray_test::count;

// A device that answers text commands from a table and lists the named
// calls it received.
struct tray_driver_link : tray_test::tray_fixture {
    drvcall_test::fake_control_device device;
    // Guards replies and calls, which the two device handlers below share with reply() and
    // taken().
    std::mutex lock;
    std::map<std::u16string, std::u16string> replies;
    std::vector<std::string> calls;

    tray_driver_link()
    {
        // Looks up the whole command text, "@" and blanks included. A command without an entry
        // gets an empty answer, so a test that sets no reply sees a driver that says nothing.
        device.on_text = [this](std::u16string_view command) {
            std::lock_guard<std::mutex> g(lock);
            auto it = replies.find(std::u16string(command));
            return drvcall_test::text_answer(it == replies.end() ? u"" : it->second);
        };
        device.on_request = [this](uint32_t code, std::span<const uint8_t> in) {
            std::lock_guard<std::mutex> g(lock);
            // A named call carries its name from byte 4 on, in a field of 68 bytes. strnlen stops
            // at the field's end if there is no terminator, so reading ends by byte 72, inside the
            // 88 bytes required here. Other requests get the same empty answer but are not listed.
            if (code == 0x8000201C && in.size() >= 88)
                calls.emplace_back(reinterpret_cast<const char*>(in.data() + 4),
                                   strnlen(reinterpret_cast<const char*>(in.data() + 4), 68));
            return drvcall_test::answer{};
        };
    }
    ~tray_driver_link() override
    {
        // The timer handles live in the global link_jobs(), not in the fixture. Left armed, they
        // would carry over into the next test and could fire after this device is gone.
        demon::driver_link_jobs& jobs = demon::link_jobs();
        for (cl::timer_handle* h : {&jobs.tick, &jobs.retry, &jobs.no_ping}) cl::cancel_timer(h, true, true);
    }
    std::vector<std::string> taken()
    {
        // Returns a copy, so the caller can compare it without holding the lock.
        std::lock_guard<std::mutex> g(lock);
        return calls;
    }
    void reply(std::u16string command, std::u16string text)
    {
        std::lock_guard<std::mutex> g(lock);
        replies[command] = text;
    }
};

TEST_F(tray_driver_link, the_version_check_shows_a_mismatch_unless_switched_off)
{
    ASSERT_TRUE(load_language_files());
    ASSERT_TRUE(demon::tray_driver().open(demon::tray_device_name));
    struct row {
        const char* what;
        std::u16string reply;
        bool warn_off;
        bool result;
        bool box;
    };
    // The result and the box are separate outcomes: blanks around the version are ignored, an
    // empty answer passes as a match, and switching the warning off hides the box while the check
    // still returns false.
    const row rows[] = {
        {"the program's version with blanks", u" 13.10.3004 ", false, true, false},
        {"no answer", u"", false, true, false},
        {"another version", u"13.9.0", false, false, true},
        {"another version, warning off", u"13.9.0", true, false, false},
    };
    for (const row& r : rows) {
        // The box log and the trace both accumulate, so each row starts with them empty; otherwise
        // the third row's mismatch would be counted again in the fourth.
        std::filesystem::remove(root.path() / "message_boxes.log");
        trace.clear();
        reply(u"@version", r.reply);
        // The ini value is not put back afterwards, so the row that switches the warning off has
        // to stay last.
        if (r.warn_off)
            demon::tray().global_ini.put_string(u"All", u"_warn_driver_demon_version_mismatch", u"0", false);
        EXPECT_EQ(demon::check_driver_version(), r.result) << r.what;
        flush_traces();
        const std::string boxes = message_boxes();
        EXPECT_EQ(boxes.find("This program is version 13.10.3004, but the driver is version 13.9.0."),
                  r.box ? boxes.find("This program") : std::string::npos)
            << r.what << ": " << boxes;
        // The trace line goes with the box: with the warning off, neither appears.
        EXPECT_EQ(count(trace, "Version mismatch!  daemon=13.10.3004, driver=13.9.0\n"), r.box ? 1u : 0u)
            << r.what << ": " << trace;
    }
}

TEST_F(tray_driver_link, the_latency_preference_is_favour_ping_only_for_1)
{
    ASSERT_TRUE(demon::tray_driver().open(demon::tray_device_name));
    // Blanks around the equals sign and a trailing line end do not matter, and a bare "1" without
    // the key counts as well. An empty answer means the preference is not set.
    const std::pair<std::u16string, bool> rows[] = {
        {u"latency=1", true}, {u"latency = 1 \n", true}, {u"latency=2", false}, {u"", false}, {u"1", true}};
    for (const auto& [text, ping] : rows) {
        reply(u"@gset latency", text);
        EXPECT_EQ(demon::query_latency_mode(), ping) << std::string(text.begin(), text.end());
    }
    demon::set_latency_mode(true);
    demon::menu_set_latency(0);
    demon::menu_set_shaping(5);
    const std::vector<std::u16string> sent = device.commands();
    // The five queries above are in the list too, so only the last three commands are compared;
    // this check keeps end() - 3 inside the vector. Menu entry 0 is sent as latency 2, and the
    // shaping command carries no -save.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(std::vector<std::u16string>(sent.end() - 3, sent.end()),
              (std::vector<std::u16string>{u"gset latency 1 -save", u"gset latency 2 -save", u"gset shape 1"}));
    demon::tray_driver().close();
    EXPECT_FALSE(demon::query_latency_mode());   // no driver: no answer
}

TEST_F(tray_driver_link, missing_pings_give_one_notification_per_fifteen_minutes)
{
    nt::fake_clock clock;
    const std::string balloon = "toast tumo.Korvalune.status.window <toast ";
    const auto toasts = [&] { return tray_test::read_file(root.path() / "toasts.log"); };
    demon::on_no_ping_event();
    demon::on_no_ping_event();
    // Fifteen minutes are 900000 ms. The third event comes at 899000 and is swallowed, the fourth
    // at 901000 and is shown. A swallowed event does not restart the interval, or the fourth, 2000
    // ms after the third, would be held back too.
    clock.advance_ms(899000);
    demon::on_no_ping_event();
    flush_traces();
    EXPECT_EQ(count(toasts(), balloon), 1u) << toasts();
    clock.advance_ms(2000);
    demon::on_no_ping_event();
    flush_traces();
    EXPECT_EQ(count(toasts(), balloon), 2u) << toasts();
    EXPECT_NE(toasts().find("<text id=\"1\">Korvalune v13.10</text>"), std::string::npos) << toasts();
}

TEST_F(tray_driver_link, the_foreground_process_is_reported_once_per_change)
{
    ASSERT_TRUE(demon::tray_driver().open(demon::tray_device_name));
    // With no foreground window there is no process to report, so nothing is sent.
    gui::set_foreground_window(nullptr);
    demon::report_foreground_pid();
    EXPECT_TRUE(device.commands().empty());
    demon::_speed_wnd& a = make_main_window();
    demon::cdw b;
    b.create_window(0x20B, nullptr, nullptr, nullptr, u"b", 0x00CF0000, 0, nullptr, nullptr, nullptr);
    gui::set_foreground_window(a.hwnd);
    demon::report_foreground_pid();
    // Both windows belong to this process: the foreground window changes but the process id does
    // not, so the second report sends nothing and one command is expected in all.
    gui::set_foreground_window(b.hwnd);
    demon::report_foreground_pid();
    const std::u16string expected = u"@foreground_pid " + [] {
        const std::string pid = std::to_string(::getpid());
        return std::u16string(pid.begin(), pid.end());
    }();
    EXPECT_EQ(device.commands(), std::vector<std::u16string>{expected});
    b.destroy_window();
}

TEST_F(tray_driver_link, the_retry_traces_the_load_log_and_restarts_once_the_driver_is_there)
{
    demon::_speed_wnd& w = make_main_window();
    cl::winreg_write_string(win::hkey_local_machine, u"SYSTEM\\CurrentControlSet\\Services\\Korvalune", u"load_log",
                            u"no adapter bound");
    // The link has not been opened in this test, so the retry finds it closed. It traces the
    // load_log value written above and then reaches the fixture's device.
    demon::driver_retry_timer();
    flush_traces();
    EXPECT_EQ(count(trace, "driver load log:\nno adapter bound"), 1u) << trace;
    EXPECT_TRUE(demon::tray().restart);   // the test's device is there: the link restarts the program
    // No event registrations appear here: the retry does not set up the link in place but
    // announces the close and leaves the set-up to the restarted program.
    EXPECT_EQ(taken(), std::vector<std::string>{"notify_demon_close"});
    EXPECT_FALSE(demon::tray_driver().is_open());
    gui::msg m;
    bool closed = false;
    // Takes the messages out without dispatching them. WM_CLOSE was posted, so it can be seen in
    // the queue, addressed to the main window, before that window acts on it.
    while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove))
        if (m.message == gui::wm_close && m.window == w.hwnd) closed = true;
    EXPECT_TRUE(closed);
}

TEST_F(tray_driver_link, the_start_up_link_registers_the_events_and_checks_the_version)
{
    ASSERT_TRUE(load_language_files());
    // Has to be set before link_driver(), which asks for the version during the call.
    reply(u"@version", u"13.10.3004");
    demon::link_driver([] {});
    EXPECT_TRUE(demon::tray().driver_open);
    // The order counts. The version query goes out as a text command, so it shows up in
    // device.commands() and not among the named calls.
    EXPECT_EQ(taken(), (std::vector<std::string>{"unload_event", "set_bind_event", "no_ping_event"}));
    EXPECT_EQ(device.commands(), std::vector<std::u16string>{u"@version"});
    EXPECT_NE(demon::link_jobs().tick.load(), nullptr);
    EXPECT_NE(demon::link_jobs().no_ping.load(), nullptr);
    // The retry is armed only when the driver could not be opened; the next test checks that
    // opposite case.
    EXPECT_EQ(demon::link_jobs().retry.load(), nullptr);
    demon::unlink_driver();
    EXPECT_EQ(taken().back(), "notify_demon_close");
    EXPECT_FALSE(demon::tray().driver_open);
}

using tray_driver_missing = tray_test::tray_fixture;

// This fixture has no control device, so opening the driver fails.
TEST_F(tray_driver_missing, without_a_driver_the_start_up_arms_the_retry)
{
    demon::link_driver([] {});
    EXPECT_FALSE(demon::tray().driver_open);
    EXPECT_NE(demon::link_jobs().retry.load(), nullptr);
    EXPECT_EQ(demon::link_jobs().tick.load(), nullptr);
    // The destructor that cancels the link's timers belongs to tray_driver_link, so this test has
    // to cancel the retry itself.
    cl::cancel_timer(&demon::link_jobs().retry, true, true);
}

TEST_F(tray_driver_link, the_unload_event_ends_the_program_on_the_next_tick)
{
    demon::_speed_wnd& w = make_main_window();
    // Address 0 for every name means no status records, which leaves the unload event as the one
    // thing for the tick to act on.
    demon::set_share_mapper([](std::string_view) { return uint64_t(0); });
    demon::unload_event().set();
    demon::handle_window_event();
    flush_traces();
    EXPECT_EQ(count(trace, "unload event\n"), 1u);
    gui::msg m;
    bool closed = false;
    while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove))
        if (m.message == gui::wm_close && m.window == w.hwnd) closed = true;
    EXPECT_TRUE(closed);
    // An unload ends the program for good, unlike the retry above, which sets restart before it
    // posts the same WM_CLOSE.
    EXPECT_FALSE(demon::tray().restart);
}

}  // namespace
