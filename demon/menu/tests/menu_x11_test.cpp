// menu_x11_test.cpp: the tray program's popup menu and message box on a
// real X server: an Xvfb of the suite's own shows the menu and its cascaded
// submenu as the window layer drew them, XTest clicks choose an item or
// dismiss the menu, and a click on Yes answers a question. The suite needs a process of its own (CTest gives one), since the
// display is chosen when the process first uses a window.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/window/tests/xvfb_server.h"
#include "common/window/window.h"
#include "demon/menu/msgbox.h"
#include "demon/menu/popup_menu.h"
#include "platform/gui/display.h"
#include "platform/gui/headless.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/message_box_layout.h"
#include "platform/gui/window_system.h"
#include "platform/machine/test_root.h"

namespace {

// Drives real menus and a message box by scripted input. Each test fills idle.steps and then
// enters a modal loop through track or show; whenever that loop waits, WM_ENTERIDLE reaches the
// idle hook on the main window, which runs the next step. Steps send XTest events over the
// fixture's own X connection and compare the screen with what was drawn. After a menu closes, pump
// delivers the posted messages, and only then are the results checked.
constexpr uint32_t wm_enteridle = 0x0121;

window_test::xvfb_server* server = nullptr;

// Leaves the content to a function set by the fixture; without one, create adds nothing.
struct test_menu : cl::popup_menu {
    void create(void*) override
    {
        if (build) build(*this);
    }
    std::function<void(test_menu&)> build;
};

// Plays the user when the menu loop waits for input: one step per wait.
struct idle_hook : cl::msg_hook {
    // l carries the handle of the waiting menu or box, which each step receives. Waits beyond the
    // last step are swallowed, so next equals the number of steps run and the tests check it.
    gui::lresult handle(uint32_t, gui::wparam, gui::lparam l, bool& handled) override
    {
        // The X server shows the menus before the user acts on them. A slow
        // server gets more time, and the step runs in any case: a skipped
        // step left the loop waiting for input that never came.
        if (next < steps.size()) {
            for (int tries = 0; tries < 6 && !gui::display_sync(10000); ++tries) {
            }
            // next advances before the step is called, so a wait arising inside a step would go on
            // to the following one.
            steps[next++](reinterpret_cast<gui::hwnd>(l));
        }
        handled = true;
        return 0;
    }
    std::vector<std::function<void(gui::hwnd)>> steps;
    size_t next = 0;
};

class menu_x11 : public ::testing::Test {
public:
    static void SetUpTestSuite()
    {
        server = new window_test::xvfb_server;
        // After a failed start the server object remains, and SetUp skips each test when its
        // display name is empty.
        if (!server->start()) return;
        // Both variables must be set before the first window call, because the display is chosen
        // only once.
        setenv("DISPLAY", server->display.c_str(), 1);
        setenv("KORVALUNE_GUI", "x11", 1);
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

protected:
    void SetUp() override
    {
        if (server->display.empty()) GTEST_SKIP() << "no Xvfb to start";
        if (std::string(gui::display_backend_name()) != "x11") GTEST_SKIP() << "the process chose another display";
        // A connection separate from the window layer's, so that input and pixel checks go through
        // the X server itself.
        x = xcb_connect(server->display.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(x));
        root_window = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        gui::headless_reset();
        main.create_window(0, nullptr, nullptr, nullptr, u"main", gui::ws_popup, 0, nullptr, nullptr, nullptr);
        ASSERT_NE(main.hwnd, nullptr);
        // Only tray is hooked: the item list is shared by all menus, so this one hook also serves
        // the submenu's items.
        cl::register_popup_menu_hooks(tray, main);
        main.add_msg_hook(&idle, wm_enteridle);
        sub.build = [&](test_menu& m) { m.add_item(0, u"Inner", [&] { ran.push_back("Inner"); }); };
        tray.build = [&](test_menu& m) {
            // Drops what an earlier showing left behind; it has to come before the new items,
            // which it would otherwise remove.
            cl::popup_menu::clear_all();
            m.add_item(0, u"First", [&] { ran.push_back("First"); });
            m.add_item(0, u"Second", [&] { ran.push_back("Second"); });
            m.add_item(0, u"Third", [&] { ran.push_back("Third"); });
            // Marks the last item appended so far, so Third becomes the default, not More.
            m.set_default_item();
            m.add_submenu(sub, u"More", nullptr);
        };
    }
    void TearDown() override
    {
        // idle is declared after main and so destroyed before it; main must not keep a pointer to
        // it. TearDown also runs after a skipped SetUp, when there is no window.
        if (main.hwnd) main.remove_msg_hook(&idle);
        window_test::x11_client::disconnect(x);
    }
    void fake(uint8_t type, uint8_t detail, int16_t px = 0, int16_t py = 0)
    {
        // Only motion takes a position, counted from the root window, with detail 0 meaning
        // absolute coordinates. Button events happen wherever the pointer is.
        xcb_test_fake_input(x, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root_window : XCB_NONE,
                            px, py, 0);
        // xcb buffers requests; without the flush the event might not leave before the loop waits
        // again.
        xcb_flush(x);
    }
    // The pointer moves first, since the press and release of button 1 carry no position of their
    // own.
    void click(int16_t px, int16_t py)
    {
        fake(XCB_MOTION_NOTIFY, 0, px, py);
        fake(XCB_BUTTON_PRESS, 1);
        fake(XCB_BUTTON_RELEASE, 1);
    }
    int differing(gui::hwnd popup) { return window_test::differing_pixels(x, root_window, popup); }
    // The chosen item's WM_COMMAND is dispatched here, so callbacks have not run before this.
    void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) gui::dispatch_message_w(&m);
    }

    machine::test_root root;
    xcb_connection_t* x = nullptr;
    xcb_window_t root_window = 0;
    cl::window main;
    test_menu tray, sub;
    idle_hook idle;
    std::vector<std::string> ran;
};

// Items are 22 pixels high from 3 pixels down.
constexpr int16_t item_center(int n) { return int16_t(3 + n * 22 + 11); }

TEST_F(menu_x11, the_cascade_is_drawn_and_a_click_on_the_second_item_runs_it)
{
    gui::rect top;
    gui::hwnd top_popup = nullptr, sub_popup = nullptr;
    // -1 cannot be a pixel count, so a step that never ran fails the later comparison with 0.
    int top_differ = -1, sub_differ = -1;
    std::vector<uint32_t> colours;   // of the menu as drawn: more than a plain background
    idle.steps = {
        [&](gui::hwnd popup) {
            top_popup = popup;
            gui::get_window_rect(popup, &top);
            // Item 3 is More, centred 3 + 3 * 22 + 11 = 80 pixels down. Hovering over it opens the
            // submenu, and the next wait starts the second step.
            fake(XCB_MOTION_NOTIFY, 0, int16_t(top.left + 20), int16_t(top.top + item_center(3)));
        },
        [&](gui::hwnd) {
            // The submenu opens to the right, so a point 20 pixels past the menu's right edge lies
            // on it.
            sub_popup = gui::window_from_point({top.right + 20, top.top + item_center(3)});
            top_differ = differing(top_popup);
            const gui::screen_image drawn = gui::headless_window_image(top_popup);
            // Gathers distinct colours and stops adding at ten; four are enough for the check
            // below.
            for (uint32_t p : drawn.pixels)
                if (std::find(colours.begin(), colours.end(), p) == colours.end() && colours.size() < 10)
                    colours.push_back(p);
            sub_differ = differing(sub_popup);
            // Item 1 is Second, 3 + 22 + 11 = 36 pixels down: with the menu's top at 200, the
            // click lands at y 236.
            click(int16_t(top.left + 20), int16_t(top.top + item_center(1)));
        },
    };
    // track opens the menu at the cursor, which is why its corner is expected at 300,200.
    gui::headless_mouse_move(300, 200);
    tray.create(nullptr);
    tray.track(main.hwnd);
    pump();
    EXPECT_EQ(idle.next, 2u);
    EXPECT_EQ(top.left, 300);
    EXPECT_EQ(top.top, 200);
    EXPECT_EQ(top_differ, 0);
    EXPECT_GE(colours.size(), 4u);
    EXPECT_NE(sub_popup, top_popup);
    EXPECT_EQ(sub_differ, 0);
    EXPECT_EQ(ran, std::vector<std::string>{"Second"});
    // Running a command empties every menu, so no entry may remain.
    EXPECT_TRUE(cl::popup_menu_items().empty());
}

TEST_F(menu_x11, a_menu_opened_at_the_bottom_right_corner_and_its_submenu_lie_on_the_screen)
{
    // Where a tray icon at the right end of a bottom panel puts the cursor.
    const gui::rect screen{0, 0, 1920, 1080};
    auto on_screen = [&](const gui::rect& r) {
        return r.left >= screen.left && r.top >= screen.top && r.right <= screen.right && r.bottom <= screen.bottom;
    };
    // This sub is a rectangle hiding the fixture's menu of the same name; tray.build still uses
    // the menu.
    gui::rect top{}, sub{};
    int top_differ = -1, sub_differ = -1;
    idle.steps = {
        [&](gui::hwnd popup) {
            gui::get_window_rect(popup, &top);
            top_differ = differing(popup);
            fake(XCB_MOTION_NOTIFY, 0, int16_t(top.left + 20), int16_t(top.top + item_center(3)));
        },
        [&](gui::hwnd) {
            // Here the submenu opens to the left, so the probe point is 20 pixels before the
            // menu's left edge.
            const gui::hwnd sub_popup = gui::window_from_point({top.left - 20, top.top + item_center(3)});
            gui::get_window_rect(sub_popup, &sub);
            sub_differ = differing(sub_popup);
            // Lies outside both menus and so dismisses them without choosing anything.
            click(100, 100);
        },
    };
    // Five pixels from the right and bottom edges leave no room there, so the menu's right and
    // bottom edges meet the cursor instead.
    gui::headless_mouse_move(1915, 1075);
    tray.create(nullptr);
    tray.track(main.hwnd);
    pump();
    EXPECT_EQ(idle.next, 2u);
    EXPECT_TRUE(on_screen(top)) << top.left << "," << top.top << "," << top.right << "," << top.bottom;
    EXPECT_EQ(top.right, 1915) << "opens to the left of the cursor";
    EXPECT_EQ(top.bottom, 1075) << "opens above the cursor";
    EXPECT_EQ(top_differ, 0) << "the menu as drawn";
    EXPECT_TRUE(on_screen(sub)) << sub.left << "," << sub.top << "," << sub.right << "," << sub.bottom;
    EXPECT_EQ(sub.right, top.left) << "the submenu opens on the left";
    EXPECT_EQ(sub_differ, 0) << "the submenu as drawn";
    EXPECT_TRUE(ran.empty());
    cl::popup_menu::clear_all();
}

TEST_F(menu_x11, a_click_outside_dismisses_the_menu)
{
    idle.steps = {[&](gui::hwnd) { click(1700, 1000); }};
    gui::headless_mouse_move(300, 200);
    tray.create(nullptr);
    tray.track(main.hwnd);
    pump();
    EXPECT_EQ(idle.next, 1u);
    EXPECT_TRUE(ran.empty());
    // The five are First, Second, Third, Inner and More; the submenu's own entry counts too.
    EXPECT_EQ(cl::popup_menu_items().size(), 5u) << "a dismissed menu keeps its items";
    cl::popup_menu::clear_all();
}

TEST_F(menu_x11, a_yes_no_box_answers_yes_to_a_click_on_yes)
{
    demon::msgbox box;
    box.caption = u"Korvalune";
    int differ = -1;
    // The box's modal loop reports its waits to the owner window, so the same hook serves it.
    idle.steps = {[&](gui::hwnd shown) {
        differ = differing(shown);
        gui::rect r;
        gui::get_window_rect(shown, &r);
        // The layout is computed again with the style that show really passes: the warning icon
        // replaced by the user icon and the foreground bit added. Change it together with
        // msgbox::show.
        const auto layout = gui::detail::layout_message_box(u"Go on?", u"Korvalune",
                                                            (gui::mb_yesno | gui::mb_usericon | gui::mb_setforeground));
        const gui::rect& yes = layout.buttons[0];
        // Button rectangles are relative to the box, so its screen position is added to reach the
        // middle of Yes.
        click(int16_t(r.left + (yes.left + yes.right) / 2), int16_t(r.top + (yes.top + yes.bottom) / 2));
    }};
    EXPECT_EQ(box.show(main.hwnd, u"Go on?", gui::mb_yesno | gui::mb_iconwarning, u"#101"), gui::idyes);
    EXPECT_EQ(idle.next, 1u);
    EXPECT_EQ(differ, 0) << "the box as drawn";
}

}  // namespace
