// skin_x11_test.cpp: a skin with a bar, a strip and an active area on an
// Xvfb of the suite's own: the screen shows it, and a click injected with
// XTest switches the area to its pressed and then its hover frame. The
// suite needs a process of its own (CTest gives one), since the display is
// chosen when the process first uses a window.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/window/tests/xvfb_server.h"
#include "dll/skin/disp_active.h"
#include "dll/skin/disp_frame.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/skin_fixture.h"
#include "platform/gui/display.h"
#include "platform/gui/headless.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"

namespace skin_x11_test {

using namespace skin_test;

class skin_x11 : public window_test::x11_fixture<skin_fixture> {
protected:
    void TearDown() override
    {
        window.reset();
        pump();
    }
    static void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
            gui::translate_message(&m);
            gui::dispatch_message_w(&m);
        }
    }
    template <class Done>
    bool pump_until(Done done)
    {
        return window_test::x11_client::pump_until(pump, done);
    }
    // The screen's colour at a point, once the X server has drawn.
    uint32_t screen_at(int16_t px, int16_t py)
    {
        pump();
        EXPECT_TRUE(gui::display_sync(10000));
        xcb_get_image_reply_t* shot =
            xcb_get_image_reply(client.x, xcb_get_image(client.x, XCB_IMAGE_FORMAT_Z_PIXMAP, client.root, px, py, 1, 1, ~0u),
                                nullptr);
        if (!shot) return 0xDEADBEEF;
        uint32_t pixel = 0xDEADBEEF;
        if (xcb_get_image_data_length(shot) == 4) std::memcpy(&pixel, xcb_get_image_data(shot), 4);
        free(shot);
        return pixel & 0xFFFFFF;
    }

    std::unique_ptr<skin::skin_window> window;
};

TEST_F(skin_x11, a_skin_shows_and_its_area_follows_a_click)
{
    write("bg.bmp", bmp24(solid(100, 40, 0xFF204060)));
    // A four-frame strip with one yellow row per frame, and three solid
    // state frames: normal red, pressed green, hover blue.
    picture strip = solid(40, 10, 0);
    for (int32_t f = 0; f < 4; ++f)
        for (int32_t col = 0; col < 10; ++col) strip.at(f * 10 + col, 4) = 0xFFFFFF00;
    write("strip.bmp", bmp32(strip, false));
    picture states = solid(10, 30, 0xFFFF0000);
    for (int32_t row = 10; row < 30; ++row)
        for (int32_t col = 0; col < 10; ++col) states.at(col, row) = row < 20 ? 0xFF00FF00 : 0xFF0000FF;
    write("states.bmp", bmp32(states, false));
    write("skin.ini", "[All]\nVersion=tumoskin v1.0\nName=X\nBackground=bg.bmp\n"
                      "[disp_bar]\nvalue=open\nmethod=animation\nrect=0,0,50,5\nbar_color=255,255,255\n"
                      "bar_direction=3\nmax=49\n"
                      "[disp_strip]\nvalue=open\nmethod=animation\nrect=60,0,70,10\nbitmap=strip.bmp\nmax=3\n"
                      "frames=4\n"
                      "[disp_area]\nmethod=activearea\nrect=10,20,20,30\nbitmap=states.bmp\n");
    window = std::make_unique<skin::skin_window>(u"x");
    window->error_boxes = false;
    window->create(u"C:\\skins\\test\\skin.ini");
    ASSERT_EQ(window->bindings.size(), 3u) << trace;
    dynamic_cast<skin::disp_animation&>(*window->bindings[0].element).set_value(20);
    dynamic_cast<skin::disp_animation&>(*window->bindings[1].element).set_value(2);
    auto& area = dynamic_cast<skin::disp_activearea&>(*window->bindings[2].element);
    ASSERT_TRUE(window->create_screen_window());
    window->move_to(300, 200);
    window->show(gui::sw_show, false);
    ASSERT_TRUE(pump_until([&] { return window->visible; }));

    EXPECT_EQ(screen_at(319, 202), 0xFFFFFFu);   // the bar, 20 pixels
    EXPECT_EQ(screen_at(320, 202), 0x204060u);
    EXPECT_EQ(screen_at(365, 204), 0xFFFF00u);   // the strip's frame
    EXPECT_EQ(screen_at(315, 225), 0xFF0000u);   // the area, normal

    client.fake(XCB_MOTION_NOTIFY, 0, 315, 225);
    ASSERT_TRUE(pump_until([&] { return area.state == skin::area_hover; }));
    EXPECT_EQ(screen_at(315, 225), 0x0000FFu);
    client.fake(XCB_BUTTON_PRESS, 1);
    ASSERT_TRUE(pump_until([&] { return area.state == skin::area_pressed; }));
    EXPECT_EQ(screen_at(315, 225), 0x00FF00u);
    client.fake(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(pump_until([&] { return area.state == skin::area_hover; }));
    EXPECT_EQ(screen_at(315, 225), 0x0000FFu);
}

TEST_F(skin_x11, a_skin_that_fails_shows_its_error_box_on_the_screen)
{
    write("bg.bmp", bmp24(solid(100, 40, 0xFF204060)));
    write("skin.ini", "[All]\nVersion=tumoskin v1.0\nName=X\nBackground=bg.bmp\n"
                      "[disp1]\nvalue=nothing\nmethod=text\n");
    // The user, on a thread of its own while the box waits: finds the box,
    // looks at the screen and clicks OK.
    gui::rect box_area{};
    int differ = -1;
    size_t colours = 0;
    std::atomic<bool> clicked{false};
    std::thread user([&] {
        gui::hwnd box = nullptr;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto waiting = [&] { return std::chrono::steady_clock::now() < end; };
        while (!((box = gui::find_window_w(u"#32770", u"Error loading skin")) && gui::is_window_visible(box)) &&
               waiting())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!box) return;
        gui::get_window_rect(box, &box_area);
        // The box's own thread shows it; the screen is looked at until it
        // does, within the bound.
        while ((differ = window_test::differing_pixels(client.x, client.root, box)) != 0 && waiting())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // What it shows: more than a plain area (title, text, button).
        std::vector<uint32_t> seen;
        for (uint32_t p : gui::headless_window_image(box).pixels)
            if (std::find(seen.begin(), seen.end(), p) == seen.end() && seen.size() < 10) seen.push_back(p);
        colours = seen.size();
        // OK is the one button, 12 pixels in from the bottom right corner,
        // 80 × 26.
        client.fake(XCB_MOTION_NOTIFY, 0, int16_t(box_area.right - 12 - 40), int16_t(box_area.bottom - 12 - 13));
        client.fake(XCB_BUTTON_PRESS, 1);
        client.fake(XCB_BUTTON_RELEASE, 1);
        // The server has done the input before the thread goes.
        free(xcb_get_input_focus_reply(client.x, xcb_get_input_focus(client.x), nullptr));
        clicked = true;
    });
    window = std::make_unique<skin::skin_window>(u"x");
    window->create(u"C:\\skins\\test\\skin.ini");   // returns once the box is answered
    user.join();
    EXPECT_TRUE(clicked) << "a box came up";
    EXPECT_GE(gui::rect_width(box_area), 240);
    EXPECT_EQ(differ, 0) << "the screen shows the box as drawn";
    EXPECT_GE(colours, 4u);
    EXPECT_NE(trace.find("Cause: Unknown variable"), std::string::npos) << trace;
    EXPECT_EQ(message_boxes(), "") << "shown to the user, not recorded";
}

}  // namespace skin_x11_test
