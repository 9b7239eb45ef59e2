// skin_load_test.cpp: which skin a window loads (given path, the host's
// skinfile, the built-in list by OS version) and what the loader leaves in
// the host ini; showing and hiding with fades, the delayed automatic hide,
// the user's hide against the visibility check, the full-screen test; and
// positions restored and saved per monitor, with a host of fake monitors.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>

#include "common/ini/cached_ini.h"
#include "common/timer/global_timers.h"
#include "common/window/window.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/remote_host_hooks.h"
#include "dll/skin/tests/skin_fixture.h"
#include "platform/gui/headless.h"
#include "platform/gui/window_system.h"
#include "platform/nt/clock.h"
#include "platform/win32/path/current_dir.h"

namespace skin_load_test {

using namespace skin_test;

const std::string skin_head = "[All]\nVersion=tumoskin v1.0\nName=Test\nBackground=bg.bmp\n";

// A desktop host: monitors by device name, arrangements counted.
class place_helper : public skin::tu_skin_helper {
public:
    place_helper(cl::cached_ini* host) : tu_skin_helper(host, u"C:\\skins\\") {}
    bool find_monitor_rect(std::u16string_view device, gui::rect& out) override
    {
        asked.emplace_back(device);
        if (device.empty()) return false;
        out = monitor;
        return true;
    }
    void status_window_arrange(const std::shared_ptr<skin::skin_window>&) override { ++arranged; }
    std::shared_ptr<skin::skin_window> find_status_window_by_hwnd(gui::hwnd) override { return shown.lock(); }

    gui::rect monitor{0, 0, 1920, 1080};
    std::weak_ptr<skin::skin_window> shown;   // the window the host shows
    std::vector<std::u16string> asked;
    int arranged = 0;
};

class skin_loading : public skin_fixture {
protected:
    skin_loading()
    {
        gui::headless_reset();
        remote_host().clear();
        host.write_delay = 0;
        host.set_file(u"C:\\skins\\host.ini", false);
    }
    ~skin_loading() override
    {
        window.reset();
        pump();
    }
    // A skin file below C:\skins with its background beside it.
    void skin_file(const std::string& relative, const std::string& all_keys = "")
    {
        const std::filesystem::path file = root.path() / "c" / "skins" / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file.parent_path() / "bg.bmp", std::ios::binary) << bmp24(solid(40, 20, 0xFF336699));
        std::ofstream(file) << skin_head + all_keys;
    }
    skin::skin_window& make(uint32_t os_version = 1000)
    {
        auto h = std::make_unique<place_helper>(&host);
        h->os_version = os_version;
        helper = h.get();
        window = std::make_shared<skin::skin_window>(u"net1", std::move(h));
        window->error_boxes = false;
        return *window;
    }
    std::u16string host_value(const std::u16string& section, const std::u16string& key)
    {
        std::u16string v;
        host.get_string(section, key, v);
        return v;
    }
    static void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
            gui::translate_message(&m);
            gui::dispatch_message_w(&m);
        }
    }
    static std::u16string current_dir()
    {
        char16_t buffer[300] = {};
        win::get_current_directory_w(300, buffer);
        return buffer;
    }

    cl::cached_ini host;
    std::shared_ptr<skin::skin_window> window;
    place_helper* helper = nullptr;
};

TEST_F(skin_loading, without_a_path_the_first_built_in_skin_of_the_os_version_loads)
{
    skin_file("metro_skin/net.ini");
    skin_file("ta_insight_skin/net.ini");
    skin_file("default_skin/net.ini");
    struct row {
        uint32_t os;
        std::u16string loaded;
    } rows[] = {
            {1000, u"C:\\skins\\metro_skin\\net.ini"},
            {602, u"C:\\skins\\metro_skin\\net.ini"},
            {601, u"C:\\skins\\ta_insight_skin\\net.ini"},
            {600, u"C:\\skins\\default_skin\\net.ini"},
    };
    for (const row& r : rows) {
        host.delete_key(u"net1", u"skinfile");
        EXPECT_TRUE(make(r.os).load(u"", window)) << r.os << trace;
        EXPECT_EQ(host_value(u"net1", u"skinfile"), r.loaded) << r.os;
        EXPECT_EQ(window->width, 40);
        EXPECT_EQ(host_value(u"All", u"last_autohide"), u"0");
        EXPECT_EQ(current_dir(), u"C:\\skins\\test");
    }
    // Loading again finds the stored path and keeps it.
    EXPECT_TRUE(make(1000).load(u"", window));
    EXPECT_EQ(host_value(u"net1", u"skinfile"), u"C:\\skins\\default_skin\\net.ini");
}

TEST_F(skin_loading, a_relative_skinfile_loads_from_the_skins_folder_and_is_stored_whole)
{
    skin_file("sub/x.ini");
    host.put_string(u"net1", u"skinfile", u"sub\\x.ini", true);
    host.put_string(u"All", u"topmost", u"0", true);
    host.put_string(u"All", u"autohide", u"1", true);
    ASSERT_TRUE(make().load(u"", window)) << trace;
    EXPECT_EQ(host_value(u"net1", u"skinfile"), u"C:\\skins\\sub\\x.ini");
    EXPECT_FALSE(window->topmost);
    EXPECT_TRUE(window->auto_hide);
    EXPECT_EQ(host_value(u"All", u"last_autohide"), u"1");
    // A relative path given to load: the same folder.
    ASSERT_TRUE(make().load(u"sub\\x.ini", window));
    EXPECT_EQ(host_value(u"net1", u"skinfile"), u"C:\\skins\\sub\\x.ini");
}

TEST_F(skin_loading, no_skin_at_all_is_an_error_box_only_with_error_boxes_on)
{
    EXPECT_FALSE(make().load(u"C:\\skins\\none\\gone.ini", window));
    EXPECT_NE(trace.find("Unable to open skin INI-file\nC:\\skins\\default_skin\\net.ini\n"), std::string::npos)
            << trace;
    EXPECT_EQ(message_boxes(), "");
    EXPECT_EQ(current_dir(), u"C:\\skins\\test");
    EXPECT_EQ(host_value(u"net1", u"skinfile"), u"");
    make().error_boxes = true;
    EXPECT_FALSE(window->load(u"", window));
    EXPECT_NE(message_boxes().find("Error loading skin"), std::string::npos);
    EXPECT_EQ(current_dir(), u"C:\\skins\\test");
    // A skin that does not parse: reported, false, the folder restored.
    skin_file("bad/net.ini");
    std::ofstream(root.path() / "c" / "skins" / "bad" / "net.ini") << "[All]\nVersion=other\n";
    EXPECT_FALSE(make().load(u"C:\\skins\\bad\\net.ini", window));
    EXPECT_NE(trace.find("Invalid skin version"), std::string::npos);
    EXPECT_EQ(current_dir(), u"C:\\skins\\test");
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A host that retries a failing skin at every pass (the tray program's
// port list) parsed a skin of 20,000 sections again each second (here 200
// stand for them: the parses are counted). With its
// known failures, the loader parses a skin that failed again only once a
// file the failed parse read has changed: the skin file, or one of the
// background's pictures.
TEST_F(skin_loading, a_failed_skin_is_parsed_again_only_after_a_file_it_read_changed)
{
    const std::filesystem::path folder = root.path() / "c" / "skins" / "big";
    std::string sections;
    for (int i = 0; i < 200; ++i)
        sections += "[disp" + std::to_string(i) + "]\nvalue=open\nmethod=animation\nrect=0,0,10,10\nbar_color=1,2,3\nmax=9\n";
    auto put = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    };
    const std::string good_bg = bmp24(solid(40, 20, 0xFF336699));
    struct row {
        std::string what;
        std::string all_keys;                  // [All] beside Name
        std::function<void()> spoil, mend;     // after the good skin is written
    };
    const row rows[] = {
            {"the version", "Version=tumoskin v1.0\nBackground=bg.bmp\n",
             [&] { put("net.ini", "[All]\nVersion=tumoskin v2.0\nName=Big\nBackground=bg.bmp\n" + sections); },
             [&] { put("net.ini", "[All]\nVersion=tumoskin v1.0\nName=Big\nBackground=bg.bmp\n\n" + sections); }},
            {"a missing background", "Version=tumoskin v1.0\nBackground=bg.bmp\n",
             [&] { std::filesystem::remove(folder / "bg.bmp"); }, [&] { put("bg.bmp", good_bg); }},
            {"a broken background", "Version=tumoskin v1.0\nBackground=bg.bmp\n", [&] { put("bg.bmp", "BM broken"); },
             [&] { put("bg.bmp", good_bg); }},
            {"a missing layer", "Version=tumoskin v1.0\nBackground=bg.bmp\nBackground2=layer.bmp\n",
             [&] { std::filesystem::remove(folder / "layer.bmp"); }, [&] { put("layer.bmp", good_bg); }},
            {"a broken mask", "Version=tumoskin v1.0\nBackground=bg.bmp\nBackground_mask=mask.bmp\n",
             [&] { put("mask.bmp", bmp24(solid(20, 20, 0xFFFFFFFF))); },
             [&] { put("mask.bmp", bmp24(solid(40, 20, 0xFFFFFFFF))); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        put("net.ini", "[All]\nName=Big\n" + r.all_keys + sections);
        for (const char* picture : {"bg.bmp", "layer.bmp", "mask.bmp"}) put(picture, good_bg);
        r.spoil();
        skin::failed_skins failures;
        auto load = [&] {
            make();
            helper->known_failures = &failures;
            return window->load(u"C:\\skins\\big\\net.ini", window);
        };
        // Each parse that fails reports once.
        auto parses = [&] { return occurrences(trace, "Error reading skin for net1"); };
        trace.clear();
        EXPECT_FALSE(load());
        EXPECT_EQ(parses(), 1u) << trace;
        for (int pass = 0; pass < 5; ++pass) EXPECT_FALSE(load());
        EXPECT_EQ(parses(), 1u);
        EXPECT_EQ(failures.size(), 1u);
        EXPECT_EQ(current_dir(), u"C:\\skins\\test");
        r.mend();
        EXPECT_TRUE(load()) << trace;
        EXPECT_EQ(window->bindings.size(), 200u);
        EXPECT_EQ(failures.size(), 0u);
    }

    // Without known failures (the user's own choice of a skin, a remote
    // skin) every load parses.
    put("net.ini", "[All]\nVersion=tumoskin v2.0\nName=Big\nBackground=bg.bmp\n");
    trace.clear();
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(make().load(u"C:\\skins\\big\\net.ini", window));
    EXPECT_EQ(occurrences(trace, "Invalid skin version"), 3u);

    // The memory keeps the newest failures of a bounded number of skins.
    skin::failed_skins many;
    for (size_t i = 0; i <= skin::failed_skins::max_remembered; ++i)
        many.remember(u"C:\\skins\\s" + skin_test::wide(std::to_string(i)) + u".ini", {});
    EXPECT_EQ(many.size(), skin::failed_skins::max_remembered);
    EXPECT_FALSE(many.unchanged(u"C:\\skins\\s0.ini"));
    EXPECT_TRUE(many.unchanged(u"C:\\SKINS\\S64.INI"));
}

TEST_F(skin_loading, a_fade_in_starts_at_alpha_0_and_adds_its_step_until_it_is_done)
{
    skin_file("f/net.ini", "blend_time=500\n");
    ASSERT_TRUE(make().load(u"C:\\skins\\f\\net.ini", window));
    EXPECT_EQ(window->fade_in_step, 12);
    window->fade_step(true);
    EXPECT_EQ(window->fade_alpha, 0);
    EXPECT_TRUE(window->visible);
    int steps = 0;
    for (int expected = 12; window->fade_alpha != -1 && steps < 100; expected += 12) {
        window->fade_step(true);
        ++steps;
        if (window->fade_alpha != -1) EXPECT_EQ(window->fade_alpha, expected);
    }
    EXPECT_EQ(steps, 22);
    // The fade out begins at the full alpha and goes down by its step.
    window->fade_step(false);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(window->fade_alpha, 255);
    window->fade_step(false);
    EXPECT_EQ(window->fade_alpha, 243);

    skin_file("g/net.ini");
    ASSERT_TRUE(make().load(u"C:\\skins\\g\\net.ini", window));
    window->fade_step(true);
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->fade_alpha, -1);
}

// Showing and hiding with the passive timers on a fake clock.
class skin_visibility : public skin_loading {
protected:
    skin_visibility()
    {
        cl::timer_threads_start(nullptr, nullptr);
        // The "fast" thread is in its loop once a job of it has run; only
        // then does a wait for its next cycle wait.
        std::promise<void> running;
        cl::add_timer(&cl::fast_timer, &probe, [&] { running.set_value(); }, 0, cl::timer_one_shot);
        running.get_future().wait_for(std::chrono::seconds(30));
        cl::cancel_timer(&probe, true);
    }
    ~skin_visibility() override
    {
        window.reset();
        cl::timer_threads_stop();
    }
    // Time passes in steps of 5 ms, each followed by a whole cycle of the
    // "fast" timer; the tick count moves in steps of about 16 ms, so a wait
    // of n ms needs n + 16 ms to pass.
    void run_fast(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 5) {
            clock.advance_ms(5);
            cl::fast_timer.shutdown(0);
        }
    }
    nt::fake_clock clock;
    cl::timer_handle probe{nullptr};
};

TEST_F(skin_visibility, a_show_within_the_hide_delay_keeps_the_window)
{
    skin_file("a/net.ini");
    host.put_string(u"All", u"autohide", u"1", true);
    host.put_string(u"net1", u"hide_delay", u"2000", true);
    ASSERT_TRUE(make().load(u"C:\\skins\\a\\net.ini", window));
    window->set_visible(true, false, false);
    run_fast(50);
    EXPECT_TRUE(window->visible);
    window->set_visible(false, true, false);
    EXPECT_NE(window->hide_job.load(), nullptr);
    run_fast(1000);
    window->set_visible(true, true, false);
    EXPECT_EQ(window->hide_job.load(), nullptr);
    run_fast(3000);
    EXPECT_TRUE(window->visible);
    // Without a show the delayed hide fades the window out.
    window->set_visible(false, true, false);
    run_fast(2100);
    EXPECT_FALSE(window->visible);
    // A window without auto-hide ignores automatic requests.
    host.put_string(u"All", u"autohide", u"0", true);
    skin_file("b/net.ini");
    ASSERT_TRUE(make().load(u"C:\\skins\\b\\net.ini", window));
    window->set_visible(false, true, false);
    EXPECT_EQ(window->hide_job.load(), nullptr);
}

TEST_F(skin_visibility, after_a_user_hide_a_full_screen_window_that_goes_brings_nothing_back)
{
    skin_file("a/net.ini");
    host.put_string(u"All", u"autohide", u"1", true);
    ASSERT_TRUE(make().load(u"C:\\skins\\a\\net.ini", window));
    window->set_visible(true, false, false);
    run_fast(50);
    ASSERT_TRUE(window->visible);
    window->set_visible(false, false, false);
    EXPECT_TRUE(skin::skins_user_hidden);
    run_fast(50);
    EXPECT_FALSE(window->visible);
    // The check saw a full-screen window before; it is gone now.
    window->fullscreen_hidden = true;
    window->visibility_check();
    run_fast(50);
    EXPECT_FALSE(window->visible);
    // Without the user's hide the check brings an auto-hide window back.
    skin::skins_user_hidden = false;
    window->fullscreen_hidden = true;
    window->visibility_check();
    run_fast(50);
    EXPECT_TRUE(window->visible);
}

TEST_F(skin_loading, a_foreground_window_that_covers_its_monitor_exactly_is_full_screen)
{
    skin_file("a/net.ini");
    ASSERT_TRUE(make(601).load(u"C:\\skins\\a\\net.ini", window));
    ASSERT_TRUE(window->create_screen_window());
    window->move_to(100, 100);
    cl::window front;
    front.create_window(0, nullptr, nullptr, nullptr, u"front", gui::ws_popup, 0, nullptr, nullptr, nullptr);
    struct row {
        gui::rect r;
        bool full;
    } rows[] = {{{0, 0, 1920, 1080}, true}, {{0, 0, 1919, 1080}, false}, {{0, 1, 1920, 1080}, false}};
    for (const row& r : rows) {
        gui::set_window_pos(front.hwnd, nullptr, r.r.left, r.r.top, r.r.right - r.r.left, r.r.bottom - r.r.top,
                            gui::swp_noactivate | gui::swp_nozorder);
        gui::set_foreground_window(front.hwnd);
        EXPECT_EQ(window->fullscreen_app_in_front(), r.full) << r.r.right << "x" << r.r.bottom;
    }
    // A remote window never counts as covered.
    window->remote = true;
    EXPECT_FALSE(window->fullscreen_app_in_front());
    window->remote = false;
    // A skin window on another monitor is not covered by it.
    gui::headless_set_screen({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}, 40);
    window->move_to(2000, 100);
    pump();
    EXPECT_FALSE(window->fullscreen_app_in_front());
    front.destroy_window();
}

TEST_F(skin_loading, positions_are_restored_per_monitor_and_saved_in_both_keys)
{
    skin_file("a/net.ini");
    host.put_string(u"net1", u"Testwindow_monitor", u"\\\\.\\DISPLAY1", true);
    // Two words: the host arranges the window.
    host.put_string(u"net1", u"Test_window_rel_1920x1080", u"10 20", true);
    ASSERT_TRUE(make().load(u"C:\\skins\\a\\net.ini", window));
    EXPECT_EQ(helper->arranged, 1);
    ASSERT_FALSE(helper->asked.empty());
    EXPECT_EQ(helper->asked.back(), u"\\\\.\\DISPLAY1");
    // Three words from the right-bottom corner.
    host.put_string(u"net1", u"Test_window_rel_1920x1080", u"-50 -30 2", true);
    ASSERT_TRUE(make().load(u"C:\\skins\\a\\net.ini", window));
    EXPECT_EQ(helper->arranged, 0);
    EXPECT_EQ(window->area.left, 1870);
    EXPECT_EQ(window->area.top, 1050);
    // A corner above 3, or a place off every monitor: arranged.
    for (const char16_t* text : {u"0 0 4", u"5000 0 0", u"a b c d"}) {
        host.put_string(u"net1", u"Test_window_rel_1920x1080", text, true);
        ASSERT_TRUE(make().load(u"C:\\skins\\a\\net.ini", window));
        EXPECT_EQ(helper->arranged, 1) << std::string(text, text + std::char_traits<char16_t>::length(text));
    }

    // Saving: the monitor's device name, the position and corner under the
    // plain key and under the monitor size's key.
    ASSERT_TRUE(window->create_screen_window());
    window->move_to(100, 200);
    pump();
    window->save_position();
    const std::u16string device = host_value(u"net1", u"Testwindow_monitor");
    EXPECT_FALSE(device.empty());
    EXPECT_EQ(host_value(u"net1", u"Test_window_rel"), u"100 200 0");
    EXPECT_EQ(host_value(u"net1", u"Test_window_rel_1920x1080"), u"100 200 0");
    // A drag ends with the same save.
    window->move_to(300, 40);
    pump();
    window->on_drag_end();
    EXPECT_EQ(host_value(u"net1", u"Test_window_rel"), u"300 40 0");
}

TEST_F(skin_loading, a_display_change_puts_a_window_of_the_host_back_where_its_monitor_keeps_it)
{
    skin_file("a/net.ini");
    host.put_string(u"net1", u"Testwindow_monitor", u"\\\\.\\DISPLAY1", true);
    host.put_string(u"net1", u"Test_window_rel_1920x1080", u"-50 -30 2", true);
    host.put_string(u"net1", u"Test_window_rel_1280x1024", u"-60 -40 2", true);
    ASSERT_TRUE(make().load(u"C:\\skins\\a\\net.ini", window));
    ASSERT_TRUE(window->create_screen_window());
    // The screen shrinks to 1280 x 1024; the host knows the window, then not.
    gui::headless_set_screen({{0, 0, 1280, 1024}}, 40);
    helper->monitor = gui::rect{0, 0, 1280, 1024};
    struct row {
        bool known;
        int32_t left, top;
    };
    for (const row r : {row{false, 10, 10}, row{true, 1220, 984}}) {
        window->move_to(10, 10);
        pump();
        helper->shown = r.known ? window : nullptr;
        gui::send_message_w(window->hwnd, gui::wm_displaychange, 32, gui::lparam(1280 | (1024 << 16)));
        pump();
        EXPECT_EQ(window->area.left, r.left) << r.known;
        EXPECT_EQ(window->area.top, r.top) << r.known;
    }
}

}  // namespace skin_load_test
