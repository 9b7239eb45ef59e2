// menu_loop_test.cpp: the interactive menu loop on the headless screen: the
// owner's WM_ENTERIDLE plays the user, moving, clicking and typing; the
// loop's popups, cascades, choice and dismissal are read back.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/gui/headless.h"
#include "platform/gui/headless_menu.h"
#include "platform/gui/menu.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/message_box_layout.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"

namespace {

// Tests run the blocking menu and message box loops on a single thread by letting the loop call
// back into the test. Whenever a loop waits for input it sends the owner WM_ENTERIDLE, and
// owner_proc runs the next entry of steps, which feeds in mouse or key events. A test therefore
// fills steps before it calls track() or show(), and checks the answer and next_step after the
// call returns. The fixture clears this shared state for each test; a test that runs several loops
// must set next_step back to 0 before each one.
constexpr uint32_t wm_enteridle = 0x0121;
constexpr uint32_t vk_right = 0x27, vk_down = 0x28;

// The user's next action, run when the loop waits for input.
std::vector<std::function<void(gui::hwnd menu_window)>> steps;
// After a run this is also the number of waits that had a step to run, which tests use to prove
// that the loop stayed open long enough.
size_t next_step = 0;
// Messages sent to owner_proc land here. The chosen WM_COMMAND does not show up in the expected
// lists because track() takes it from the queue without dispatching it.
std::vector<uint32_t> owner_saw;

gui::lresult owner_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == wm_enteridle) {
        // The index moves on before the step runs, so another idle message arriving during a step
        // would get the next one. lparam carries the window of the waiting menu or box. Once the
        // steps are used up, the message is simply answered.
        if (next_step < steps.size()) steps[next_step++](reinterpret_cast<gui::hwnd>(l));
        return 0;
    }
    if (message == gui::wm_initmenupopup || message == gui::wm_exitmenuloop || message == gui::wm_command)
        owner_saw.push_back(message);
    return gui::def_window_proc_w(window, message, w, l);
}

// The button calls carry no position, so the pointer has to be moved first.
void click(int32_t x, int32_t y)
{
    gui::headless_mouse_move(x, y);
    gui::headless_mouse_button(0, true);
    gui::headless_mouse_button(0, false);
}

void key(uint32_t vk)
{
    gui::headless_key(vk, true);
    gui::headless_key(vk, false);
}

// The menu handles have member initializers, so both menus exist before the constructor body fills
// them. Positions in the top menu are 0 One, 1 Two (greyed), 2 the separator and 3 More, which
// opens the inner menu.
class menu_loop : public ::testing::Test {
protected:
    menu_loop()
    {
        gui::headless_reset();
        gui::headless_menu_interactive(true);
        steps.clear();
        next_step = 0;
        owner_saw.clear();
        gui::wnd_class_ex_w cls;
        cls.proc = owner_proc;
        cls.class_name = u"menu owner";
        gui::register_class_ex_w(&cls);
        owner = gui::create_window_ex_w(0, u"menu owner", u"", gui::ws_popup, 0, 0, 10, 10, nullptr, nullptr,
                                        nullptr, nullptr);
        gui::append_menu_w(inner, 0, 201, u"Inner A");
        gui::append_menu_w(inner, 0, 202, u"Inner B");
        gui::append_menu_w(top, 0, 101, u"One");
        gui::append_menu_w(top, gui::mf_grayed | gui::mf_disabled, 102, u"Two");
        gui::append_menu_w(top, gui::mf_separator, 0, nullptr);
        // For a popup item the id argument carries the submenu's handle.
        gui::append_menu_w(top, gui::mf_popup, reinterpret_cast<uintptr_t>(inner), u"More");
    }
    ~menu_loop() override
    {
        // Destroying a menu in Win32 takes its submenus with it, so inner needs no call of its
        // own.
        gui::destroy_menu(top);
        // The window goes before its class, since a class with a living window cannot be
        // unregistered.
        gui::destroy_window(owner);
        gui::unregister_class_w(u"menu owner", nullptr);
        gui::headless_reset();
    }
    // The command the loop posted, 0 for none.
    uint32_t track(int32_t x = 400, int32_t y = 300)
    {
        // The call returns only when the loop has ended. With flags 0 the choice is posted to the
        // owner instead of being returned.
        gui::track_popup_menu(top, 0, x, y, 0, owner, nullptr);
        uint32_t command = 0;
        gui::msg m;
        // The whole queue is drained, so no message is left over for a later track() in the same
        // test.
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove))
            if (m.message == gui::wm_command) command = uint32_t(m.w);
        return command;
    }

    gui::hmenu inner = gui::create_popup_menu();
    gui::hmenu top = gui::create_popup_menu();
    gui::hwnd owner = nullptr;
};

// Items are 22 pixels high from 3 pixels down, a separator 7.
constexpr int32_t item_center(int32_t items, int32_t separators) { return 3 + items * 22 + separators * 7 + 11; }

TEST_F(menu_loop, the_mouse_opens_the_cascade_and_chooses_in_it)
{
    gui::rect first;
    steps = {
        [&](gui::hwnd w) {
            gui::get_window_rect(w, &first);
            // item_center(1, 0) is 3 + 22 + 11 = 36, the middle of Two. item_center(2, 1) is 3 +
            // 44 + 7 + 11 = 65, the middle of More below the separator.
            click(first.left + 20, first.top + item_center(1, 0));   // greyed: nothing happens
        },
        [&](gui::hwnd) { gui::headless_mouse_move(first.left + 20, first.top + item_center(2, 1)); },
        [&](gui::hwnd) {
            // The submenu opens to the right of the menu at the height of More, so a point 20
            // pixels past the right edge lies inside it.
            const gui::hwnd sub = gui::window_from_point({first.right + 20, first.top + item_center(2, 1)});
            gui::rect r;
            // Inside a lambda ASSERT leaves only this step; the test itself goes on.
            ASSERT_TRUE(gui::get_window_rect(sub, &r));
            click(r.left + 20, r.top + item_center(1, 0));
        },
    };
    EXPECT_EQ(track(), 202u);
    // Three steps mean that the click on the greyed item kept the menu open.
    EXPECT_EQ(next_step, 3u);
    EXPECT_EQ(first.left, 400);
    EXPECT_EQ(first.top, 300);
    // The owner is told once for each popup that opens, the top menu and the inner one, but only
    // once that the loop has ended.
    EXPECT_EQ(owner_saw, (std::vector<uint32_t>{gui::wm_initmenupopup, gui::wm_initmenupopup, gui::wm_exitmenuloop}));
    EXPECT_EQ(gui::find_window_w(u"#32768", nullptr), nullptr) << "every popup is gone";
    const auto tracks = gui::headless_menu_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].chosen, 202u);
    ASSERT_EQ(tracks[0].items.size(), 4u);
    EXPECT_TRUE(tracks[0].items[3].opened);
    EXPECT_EQ(tracks[0].items[3].submenu.size(), 2u);
}

TEST_F(menu_loop, a_click_outside_dismisses)
{
    // The point is on the screen but far from the menu at 400, 300.
    steps = {[](gui::hwnd) { click(1500, 900); }};
    EXPECT_EQ(track(), 0u);
    EXPECT_EQ(owner_saw, (std::vector<uint32_t>{gui::wm_initmenupopup, gui::wm_exitmenuloop}));
    EXPECT_EQ(gui::find_window_w(u"#32768", nullptr), nullptr);
}

TEST_F(menu_loop, keys_move_open_and_choose)
{
    // Greyed items are stepped on, the separator is skipped; Enter on a
    // greyed item does nothing.
    steps = {
        [](gui::hwnd) {
            // The first Down selects One and the second Two. Enter there must neither choose nor
            // close, or the third Down would not reach More.
            key(vk_down);
            key(vk_down);
            key(gui::vk_return);   // Two is greyed
            key(vk_down);          // over the separator to More
            key(vk_right);
        },
        [](gui::hwnd) {
            // One Down reaches Inner A, so a submenu opened with Right starts with nothing
            // selected.
            key(vk_down);
            key(gui::vk_return);
        },
    };
    EXPECT_EQ(track(), 201u);
}

TEST_F(menu_loop, escape_closes_the_submenu_then_the_menu)
{
    steps = {
        [](gui::hwnd) {
            key(vk_down);
            key(vk_down);
            key(vk_down);
            key(gui::vk_return);   // opens More
        },
        [](gui::hwnd) { key(gui::vk_escape); },
        [](gui::hwnd) { key(gui::vk_escape); },
    };
    EXPECT_EQ(track(), 0u);
    // Each Escape closes one level: after the first, the loop waits again with the top menu still
    // open, which makes three waits.
    EXPECT_EQ(next_step, 3u);
    const auto tracks = gui::headless_menu_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_TRUE(tracks[0].items[3].opened);
}

// Touching edges count as inside, because right and bottom are already one past the last pixel.
bool within(const gui::rect& outer, const gui::rect& r)
{
    return r.left >= outer.left && r.top >= outer.top && r.right <= outer.right && r.bottom <= outer.bottom;
}

TEST_F(menu_loop, the_menu_and_its_submenu_stay_on_the_monitor_of_the_point)
{
    // The monitors sit side by side and the second is less high, so a menu must be kept within the
    // monitor of its point, not just within the whole desktop.
    const gui::rect first_monitor{0, 0, 1920, 1080}, second_monitor{1920, 0, 3200, 1024};
    struct row {
        const char* name;
        gui::point at;
        gui::rect monitor;
        // The expected flips. When a menu flips, its right or bottom edge lies at the point
        // instead of its left or top edge.
        bool left_of_point, above_point, submenu_on_the_left;
    };
    const row rows[] = {
        {"room everywhere", {400, 300}, first_monitor, false, false, false},
        {"bottom right corner", {1915, 1075}, first_monitor, true, true, true},
        {"right edge before the second monitor", {1915, 500}, first_monitor, true, false, true},
        {"bottom right of the second monitor", {3190, 1020}, second_monitor, true, true, true},
        {"left edge of the second monitor", {1925, 10}, second_monitor, false, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        gui::headless_set_screen({first_monitor, second_monitor}, 0);
        // Both start empty for each row, so a submenu that was not found shows up as an empty
        // rectangle instead of one left from the row before.
        gui::rect menu{}, sub{};
        steps = {
            [&](gui::hwnd w) {
                gui::get_window_rect(w, &menu);
                gui::headless_mouse_move((menu.left + menu.right) / 2, menu.top + item_center(2, 1));   // More
            },
            [&](gui::hwnd) {
                // The submenu beside the menu, on one side or the other; the
                // window over the whole screen that catches clicks is not it.
                for (int32_t x : {menu.right + 10, menu.left - 10}) {
                    gui::rect found;
                    const gui::hwnd w = gui::window_from_point({x, menu.top + item_center(2, 1)});
                    if (w && gui::get_window_rect(w, &found) && gui::rect_width(found) < 1000) sub = found;
                }
                // This Escape closes the submenu, and the one in the next step closes the menu, so
                // track() returns without a command.
                key(gui::vk_escape);
            },
            [](gui::hwnd) { key(gui::vk_escape); },
        };
        next_step = 0;
        EXPECT_EQ(track(r.at.x, r.at.y), 0u);
        EXPECT_EQ(next_step, 3u);
        EXPECT_TRUE(within(r.monitor, menu)) << menu.left << "," << menu.top << "," << menu.right << "," << menu.bottom;
        EXPECT_EQ(r.left_of_point ? menu.right : menu.left, r.at.x);
        EXPECT_EQ(r.above_point ? menu.bottom : menu.top, r.at.y);
        ASSERT_FALSE(gui::rect_empty(sub)) << "the submenu opened";
        EXPECT_TRUE(within(r.monitor, sub)) << sub.left << "," << sub.top << "," << sub.right << "," << sub.bottom;
        // The submenu has to touch the menu exactly: its right edge on the menu's left when
        // flipped, otherwise its left edge on the menu's right.
        EXPECT_EQ(r.submenu_on_the_left ? sub.right : sub.left, r.submenu_on_the_left ? menu.left : menu.right);
    }
}

// Message boxes with the user at the headless screen.
class message_box_loop : public menu_loop {
protected:
    // The base constructor has already run its reset, so this switch is set after it and not
    // before.
    message_box_loop() { gui::headless_message_box_interactive(true); }
    // Blocks until the box is answered; the steps supply the answer from inside the call.
    int32_t show(const char16_t* text, uint32_t style)
    {
        gui::msgbox_params_w params;
        params.owner = owner;
        params.text = text;
        params.caption = u"Caption";
        params.style = style;
        return gui::message_box_indirect_w(&params);
    }
    // A button's centre on the screen.
    static gui::point button(gui::hwnd box, const char16_t* text, uint32_t style, int index)
    {
        gui::rect r;
        gui::get_window_rect(box, &r);
        // The layout is computed again here and is relative to the box's corner. Text, caption and
        // style must equal those given to show(), or the point will miss the button.
        const auto l = gui::detail::layout_message_box(text, u"Caption", style);
        const gui::rect& b = l.buttons[index];
        return {r.left + (b.left + b.right) / 2, r.top + (b.top + b.bottom) / 2};
    }
};

TEST_F(message_box_loop, buttons_and_keys_answer)
{
    const uint32_t yes_no = gui::mb_yesno | gui::mb_iconquestion;
    struct row {
        uint32_t style;
        std::function<void(gui::hwnd)> user;
        int32_t answer;
    };
    // The index follows the button order, 0 for Yes and 1 for No. Enter takes the first button of
    // the Yes/No box, and Escape answers a box that has only OK.
    const row rows[] = {
        {yes_no, [&](gui::hwnd b) { auto p = button(b, u"Sure?", yes_no, 0); click(p.x, p.y); }, gui::idyes},
        {yes_no, [&](gui::hwnd b) { auto p = button(b, u"Sure?", yes_no, 1); click(p.x, p.y); }, gui::idno},
        {yes_no, [](gui::hwnd) { key(gui::vk_return); }, gui::idyes},
        {gui::mb_ok, [](gui::hwnd) { key(gui::vk_escape); }, gui::idok},
    };
    for (const row& r : rows) {
        // The box itself, not a look-up by class: other test processes of
        // this user may show boxes of their own meanwhile.
        gui::hwnd box = nullptr;
        // The step captures box and r by reference, which is valid because show() returns before
        // this iteration ends.
        steps = {[&](gui::hwnd b) {
            box = b;
            r.user(b);
        }};
        next_step = 0;
        EXPECT_EQ(show(u"Sure?", r.style), r.answer);
        EXPECT_EQ(next_step, 1u);
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(gui::is_window(box)) << "the box is gone";
    }
}

TEST_F(message_box_loop, a_press_moved_off_its_button_does_not_answer)
{
    const uint32_t style = gui::mb_yesno;
    gui::rect box_area;
    steps = {
        [&](gui::hwnd b) {
            gui::get_window_rect(b, &box_area);
            // Both points are worked out before any input, while the box is known to be open.
            const auto yes = button(b, u"Sure?", style, 0), no = button(b, u"Sure?", style, 1);
            gui::headless_mouse_move(yes.x, yes.y);
            gui::headless_mouse_button(0, true);
            gui::headless_mouse_move(no.x, no.y);
            // The press was on Yes and the release is over No, so neither button gets a complete
            // click and the box must stay open.
            gui::headless_mouse_button(0, false);
            key(vk_down);   // no answer from other keys either
        },
        [&](gui::hwnd b) {
            const auto no = button(b, u"Sure?", style, 1);
            click(no.x, no.y);
        },
    };
    EXPECT_EQ(show(u"Sure?", style), gui::idno);
    // The second step runs only if the box was still waiting after the first, so the answer No
    // comes from the full click.
    EXPECT_EQ(next_step, 2u);
    // In the middle of the work area of the 1920 × 1080 screen.
    EXPECT_EQ((box_area.left + box_area.right) / 2, 960);
}

}  // namespace
