// web_window_test.cpp: the web console window on the browser control's
// stand-in: its size setting, the page's window messages, showing and
// hiding with the script start, the navigation filter, and the fallback to
// the default browser without a runtime or with the window switched off.
#include <gtest/gtest.h>

#include <fstream>

#include "demon/main/tests/tray_fixture.h"
#include "demon/main/web_window.h"
#include "platform/gui/window_system.h"
#include "platform/webview2/webview2.h"

namespace {

using tray_test::count;

// The cases share a start that creates the window and runs its queue, and helpers that read back
// what the window left in the settings, the shell log and the browser's posted messages.
struct web_window : tray_test::tray_fixture {
    // This runs before the base destructor, so the web window goes while the tray's settings are
    // still open. The missing runtime flag is not part of the fixture's own state and would
    // otherwise carry over into the next test.
    ~web_window() override
    {
        demon::destroy_web_window();
        wv2::set_runtime_missing(false);
    }
    // Creates the window and lets it run its queued creation of the browser.
    demon::web_view* start()
    {
        demon::init_web_window();
        pump();
        return demon::web_window();
    }
    // Messages are handled on the calling thread until the queue is empty; it does not wait for
    // later ones.
    void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
    }
    gui::rect window_rect(demon::web_view* w)
    {
        gui::rect r;
        gui::get_window_rect(w->hwnd, &r);
        return r;
    }
    std::u16string webwin_size()
    {
        std::u16string v;
        demon::tray().user_ini.get_string(u"All", u"webwin_size", v);
        return v;
    }
    // A log that does not exist yet reads as empty text, which is how a test sees that nothing was
    // opened.
    std::string shell_log() { return tray_test::read_file(root.path() / "shell_execute.log"); }
    // Whole texts are compared, over everything posted since the browser was created. Counts
    // therefore add up within a test: a second stop is expected as 2, not 1.
    size_t posts(demon::web_view* w, std::u16string_view text)
    {
        size_t n = 0;
        for (const std::u16string& p : w->webview->posted_messages()) n += p == text;
        return n;
    }
};

// A wrong number of words drops the whole value: "640" gives 800 by 600, not 640 by 600.
TEST_F(web_window, the_size_setting_needs_exactly_two_words)
{
    struct row {
        const char16_t* value;
        int32_t width, height;
    } rows[] = {{u"640 480", 640, 480}, {u"640", 800, 600}, {u"1 2 3", 800, 600}, {u"", 800, 600}};
    for (const row& r : rows) {
        demon::tray().user_ini.put_string(u"All", u"webwin_size", r.value, false);
        demon::web_view* w = start();
        ASSERT_TRUE(w);
        EXPECT_EQ(w->width, r.width);
        EXPECT_EQ(w->height, r.height);
        // The window is destroyed in each round so that the next start reads the setting afresh.
        demon::destroy_web_window();
    }
}

TEST_F(web_window, the_browser_starts_hidden_on_the_console_page)
{
    demon::web_view* w = start();
    ASSERT_TRUE(w && w->webview);
    // This is true although the window is not on the screen, and false when the runtime is missing
    // or the window is switched off. It tells whether the browser can serve pages, not whether the
    // user sees it.
    EXPECT_TRUE(demon::web_window_visible());
    EXPECT_FALSE(gui::is_window_visible(w->hwnd));
    // Without any style bits there is no caption or border, so the page can fill the whole window
    // rectangle.
    EXPECT_EQ(gui::get_window_long_ptr_w(w->hwnd, gui::gwl_style), 0);
    ASSERT_EQ(w->webview->navigations().size(), 1u);
    EXPECT_EQ(w->webview->navigations()[0], demon::console_page_url());
    EXPECT_TRUE(w->webview->navigations()[0].ends_with(u"/korvalune/console.htm"));
    // The browser's own visibility is separate from that of its window, which is still hidden
    // here.
    EXPECT_TRUE(w->controller->is_visible());
    // The address is worked out again at each call, so a changed setting counts without a new
    // window.
    demon::tray().global_ini.put_string(u"All", u"last_console_dialog", u"advanced", false);
    EXPECT_TRUE(demon::console_page_url().ends_with(u"/korvalune/text-console.htm"));
}

// The steps build on each other: each move or size starts from the rectangle the previous one
// left, so their order matters.
TEST_F(web_window, page_messages_move_size_and_restore_the_window)
{
    demon::web_view* w = start();
    ASSERT_TRUE(w && w->webview);
    const std::u16string page = demon::console_page_url();
    w->show_page(true, page);
    ASSERT_TRUE(gui::is_window_visible(w->hwnd));
    gui::rect r = window_rect(w);
    EXPECT_EQ(gui::rect_width(r), 800);
    EXPECT_EQ(gui::rect_height(r), 600);
    EXPECT_EQ(gui::rect_width(w->controller->bounds()), 800);

    // Command names are matched with their exact case, so "moveby" and "MoveBy" do nothing. Nor
    // does a move with one number, or an empty or blank text.
    for (const char16_t* ignored : {u"moveby -20 5", u"moveBy 3", u"", u"   ", u"MoveBy -20 5"}) w->webview->page_message(ignored);
    // This is a message that carries no text at all; it has to be ignored as well.
    w->webview->page_message(std::nullopt);
    gui::rect now = window_rect(w);
    EXPECT_EQ(now.left, r.left);
    EXPECT_EQ(now.top, r.top);
    w->webview->page_message(u"moveBy -20 5");
    now = window_rect(w);
    EXPECT_EQ(now.left, r.left - 20);
    EXPECT_EQ(now.top, r.top + 5);
    EXPECT_EQ(gui::rect_width(now), 800);

    // Each message adds to the current size: 800 by 600 becomes 810 by 610, then 820 by 620. The
    // result is also saved in the user's settings.
    w->webview->page_message(u"sizeBy 10 10");
    w->webview->page_message(u"sizeBy 10 10");
    now = window_rect(w);
    EXPECT_EQ(gui::rect_width(now), 820);
    EXPECT_EQ(gui::rect_height(now), 620);
    EXPECT_EQ(webwin_size(), u"820 620");
    // The next show uses the width and height fields.
    w->webview->page_message(u"hide");
    EXPECT_FALSE(gui::is_window_visible(w->hwnd));
    EXPECT_EQ(posts(w, u"stop_script"), 1u);
    // The window is 800 wide again: sizeBy changed the window and the saved setting but not the
    // fields, so the saved 820 620 does not affect this window's next show.
    w->show_page(true, page);
    EXPECT_EQ(gui::rect_width(window_rect(w)), 800);

    const gui::rect before = window_rect(w);
    w->webview->page_message(u"resize 900 700");
    EXPECT_EQ(gui::rect_width(window_rect(w)), 900);
    EXPECT_EQ(gui::rect_height(window_rect(w)), 700);
    EXPECT_EQ(webwin_size(), u"900 700");
    // The rectangle from before the resize comes back, position included, which is why all four
    // edges are compared.
    w->webview->page_message(u"restore_size");
    now = window_rect(w);
    EXPECT_EQ(now.left, before.left);
    EXPECT_EQ(now.top, before.top);
    EXPECT_EQ(now.right, before.right);
    EXPECT_EQ(now.bottom, before.bottom);

    // A close request from the page acts like "hide": the script is stopped and the window is
    // hidden but kept.
    w->webview->page_close_request();
    EXPECT_FALSE(gui::is_window_visible(w->hwnd));
    EXPECT_EQ(posts(w, u"stop_script"), 2u);
}

// A start needs both a shown page and its "ready" message. A repeated "ready" adds no start, and
// showing another page makes the window wait for a new one.
TEST_F(web_window, the_script_starts_once_per_ready_page)
{
    demon::web_view* w = start();
    ASSERT_TRUE(w && w->webview);
    const std::u16string console = demon::console_page_url();
    const std::u16string analyzer = console.substr(0, console.rfind(u'/')) + u"/analyzer.htm";
    w->show_page(true, console);
    EXPECT_EQ(posts(w, u"start_script"), 0u);
    w->webview->page_message(u"ready");
    w->webview->page_message(u"ready");
    EXPECT_EQ(posts(w, u"start_script"), 1u);
    w->show_page(true, analyzer);
    EXPECT_EQ(posts(w, u"start_script"), 1u);
    w->webview->page_message(u"ready");
    EXPECT_EQ(posts(w, u"start_script"), 2u);
    // The same page again: navigated again and started at once.
    const size_t navigations = w->webview->navigations().size();
    // No new "ready" is sent after this call, so the third start comes from the show itself.
    w->show_page(true, analyzer);
    EXPECT_EQ(w->webview->navigations().size(), navigations + 1);
    EXPECT_EQ(w->webview->navigations().back(), analyzer);
    EXPECT_EQ(posts(w, u"start_script"), 3u);
}

// The second argument marks a navigation made by the user. Only such a navigation is held against
// the folder of the shown page; one made by a script passes even when it leads elsewhere.
TEST_F(web_window, clicks_leaving_the_console_open_the_browser)
{
    demon::web_view* w = start();
    ASSERT_TRUE(w && w->webview);
    // Before any show there is no address space: a click is cancelled.
    EXPECT_FALSE(w->webview->page_navigation(u"http://elsewhere/", true));
    EXPECT_EQ(shell_log(), "");
    const std::u16string console = demon::console_page_url();
    w->show_page(true, console);
    const std::u16string base = console.substr(0, console.rfind(u'/'));
    EXPECT_TRUE(w->webview->page_navigation(base + u"/analyzer.htm", true));
    EXPECT_TRUE(w->webview->page_navigation(u"http://elsewhere/by-script", false));
    // Refusing the navigation is half of the result; the address also goes to the shell. The
    // comparison of the whole log afterwards shows that neither of the two allowed navigations was
    // sent there.
    EXPECT_FALSE(w->webview->page_navigation(u"http://elsewhere/", true));
    EXPECT_NE(w->webview->navigations().back(), u"http://elsewhere/");
    // No default browser on this machine: the shell opens it.
    EXPECT_EQ(shell_log(), "verb open file http://elsewhere/ parameters  directory  show 1 answer 0\n");
}

TEST_F(web_window, without_a_runtime_pages_go_to_the_browser)
{
    // The flag has to be set before the start, because the browser is created while the start runs
    // the message queue.
    wv2::set_runtime_missing(true);
    demon::web_view* w = start();
    ASSERT_TRUE(w);
    EXPECT_FALSE(demon::web_window_visible());
    flush_traces();
    // 80070002 is the Windows result code for a file that was not found. The traces are flushed
    // first so that the line has reached the captured text.
    EXPECT_EQ(count(trace, "create_web_view error 80070002\n"), 1u) << trace;
    // The window object exists without a browser, and its show passes the page on to the shell.
    w->show_page(true, u"http://127.0.0.1:1487/korvalune/console.htm");
    EXPECT_EQ(shell_log(), "verb open file http://127.0.0.1:1487/korvalune/console.htm parameters  directory  show 1 answer 0\n");
}

TEST_F(web_window, switched_off_there_is_no_window_and_no_class)
{
    demon::tray().global_ini.put_string(u"All", u"use_webwin", u"0", false);
    // With the setting at 0 the start gives null, so callers have to expect no window at all.
    EXPECT_EQ(start(), nullptr);
    EXPECT_FALSE(demon::web_window_visible());
    gui::wnd_class_ex_w cls;
    cls.proc = gui::def_window_proc_w;
    cls.class_name = demon::web_window_class;
    // The name is free: nothing registered it.
    EXPECT_NE(gui::register_class_ex_w(&cls), 0);
    // The class registered here is the test's own and is removed, or the name would stay taken for
    // a later web window.
    EXPECT_TRUE(gui::unregister_class_w(demon::web_window_class, nullptr));
}

}  // namespace
