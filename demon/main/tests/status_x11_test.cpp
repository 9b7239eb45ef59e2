// status_x11_test.cpp: a port's status window on an Xvfb of the suite's
// own: the driver's record opens it with the default skin at the bottom
// right of the screen, and with click-through on, a click injected with
// XTest goes through it to the window below. The suite needs a process of
// its own (CTest gives one), since the display is chosen when the process
// first uses a window.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include "common/window/tests/xvfb_server.h"
#include "demon/main/tests/status_fixture.h"
#include "platform/gui/display.h"

namespace {

using namespace status_test;

// A plain window that counts the left clicks it gets.
class click_counter : public cl::window {
public:
    gui::lresult wnd_proc(uint32_t message, gui::wparam w, gui::lparam l) override
    {
        if (message == gui::wm_lbuttondown) ++clicks;
        return gui::def_window_proc_w(hwnd, message, w, l);
    }
    void paint() override
    {
        gui::paint_struct ps;
        gui::begin_paint(hwnd, &ps);
        gui::end_paint(hwnd, &ps);
    }
    int clicks = 0;
};

class status_x11 : public window_test::x11_fixture<status_fixture> {
protected:
    template <class Done>
    bool pump_until(Done done)
    {
        return window_test::x11_client::pump_until(pump, done);
    }
    // The port's window as the driver's record opens it, once it shows.
    demon::window_ref open_port()
    {
        set_port(0, u"Ethernet", 1);
        tick();
        tick();
        const demon::window_ref w = window(0);
        if (!w) return nullptr;
        run_fast(400);
        return pump_until([&] { return w->is_visible(); }) ? w : nullptr;
    }
    uint32_t screen_at(int16_t px, int16_t py)
    {
        pump();
        EXPECT_TRUE(gui::display_sync(10000));
        xcb_get_image_reply_t* shot = xcb_get_image_reply(
            client.x, xcb_get_image(client.x, XCB_IMAGE_FORMAT_Z_PIXMAP, client.root, px, py, 1, 1, ~0u), nullptr);
        if (!shot) return 0xDEADBEEF;
        uint32_t pixel = 0xDEADBEEF;
        if (xcb_get_image_data_length(shot) == 4) std::memcpy(&pixel, xcb_get_image_data(shot), 4);
        free(shot);
        return pixel & 0xFFFFFF;
    }
};

TEST_F(status_x11, the_window_shows_and_lets_a_click_through_to_the_window_below)
{
    demon::window_settings().click_through = 1;
    click_counter below;
    below.create_window(0, nullptr, nullptr, nullptr, u"below", gui::ws_popup | gui::ws_visible, 0, nullptr,
                        nullptr, nullptr);
    gui::set_window_pos(below.hwnd, nullptr, 1600, 900, 320, 180, gui::swp_noactivate);
    const demon::window_ref w = open_port();
    ASSERT_TRUE(w);
    // No shell taskbar on an X server, and without a window manager's work
    // area the whole screen is the work area.
    EXPECT_EQ(gui::find_window_a("Shell_TrayWnd", nullptr), nullptr);
    EXPECT_EQ(w->area.left, 1720);
    EXPECT_EQ(w->area.top, 1080 - 64);
    EXPECT_TRUE(w->layered);
    EXPECT_TRUE(w->transparent);
    EXPECT_EQ(screen_at(1720, 1030), 0x4A6078u);   // the skin's frame
    EXPECT_EQ(screen_at(1919, 1030), 0x4A6078u);

    client.fake(XCB_MOTION_NOTIFY, 0, 1760, 1060);
    client.fake(XCB_BUTTON_PRESS, 1);
    client.fake(XCB_BUTTON_RELEASE, 1);
    EXPECT_TRUE(pump_until([&] { return below.clicks > 0; }));

    // Without click-through the window takes the press itself.
    demon::window_settings().click_through = 0;
    demon::apply_click_through_all();
    EXPECT_TRUE(pump_until([&] { return gui::display_sync(10000); }));
    w->drag_start = gui::rect{};
    client.fake(XCB_MOTION_NOTIFY, 0, 1761, 1061);
    client.fake(XCB_BUTTON_PRESS, 1);
    EXPECT_TRUE(pump_until([&] { return w->drag_start.left == 1720; }));
    client.fake(XCB_BUTTON_RELEASE, 1);
    pump();
    EXPECT_EQ(below.clicks, 1);
    below.destroy_window();
}

TEST_F(status_x11, the_work_area_follows_the_window_managers_struts)
{
    const demon::window_ref w = open_port();
    ASSERT_TRUE(w);
    ASSERT_EQ(w->area.top, 1080 - 64);

    // A panel of 40 pixels at the bottom, as a window manager publishes it.
    xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(client.x, xcb_intern_atom(client.x, 0, 13, "_NET_WORKAREA"),
                                                       nullptr);
    ASSERT_NE(a, nullptr);
    const xcb_atom_t workarea = a->atom;
    free(a);
    const uint32_t area[4] = {0, 0, 1920, 1040};
    xcb_change_property(client.x, XCB_PROP_MODE_REPLACE, client.root, workarea, XCB_ATOM_CARDINAL, 32, 4, area);
    xcb_flush(client.x);
    // The thread that waits for its messages reads the X events.
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        pump();
        gui::wait_message(20);
        gui::monitor_info_ex_w info;
        seen = gui::get_monitor_info_w(gui::monitor_from_point({5, 5}, gui::monitor_defaulttoprimary), &info) &&
               info.work.bottom == 1040;
    }
    ASSERT_TRUE(seen);
    // The next tick sees the change and arranges the window anew.
    demon::status_windows_tick();
    run_fast(1000);
    EXPECT_EQ(w->area.top, 1040 - 64);
    xcb_delete_property(client.x, client.root, workarea);
    xcb_flush(client.x);
}

TEST_F(status_x11, another_programs_active_window_over_the_whole_screen_counts_as_full_screen)
{
    const demon::window_ref w = open_port();
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->fullscreen_app_in_front());

    // A window of another client, named the active one as a window manager
    // would.
    xcb_connection_t* x = client.x;
    const xcb_window_t other = xcb_generate_id(x);
    xcb_create_window(x, XCB_COPY_FROM_PARENT, other, client.root, 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto set_class = [&](const std::string& instance_and_class) {
        xcb_change_property(x, XCB_PROP_MODE_REPLACE, other, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            uint32_t(instance_and_class.size()), instance_and_class.data());
    };
    set_class(std::string("game\0Game\0", 10));
    xcb_intern_atom_reply_t* a =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    ASSERT_NE(a, nullptr);
    const xcb_atom_t active = a->atom;
    free(a);
    xcb_change_property(x, XCB_PROP_MODE_REPLACE, client.root, active, XCB_ATOM_WINDOW, 32, 1, &other);
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));   // the server has it all

    const gui::hwnd front = gui::get_foreground_window();
    char name[32] = {};
    gui::get_class_name_a(front, name, sizeof name);
    EXPECT_STREQ(name, "Game");
    gui::rect r;
    ASSERT_TRUE(gui::get_window_rect(front, &r));
    EXPECT_EQ(r.right, 1920);
    EXPECT_TRUE(w->fullscreen_app_in_front());
    // The desktop's worker window is no application.
    set_class(std::string("desk\0WorkerW\0", 13));
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    EXPECT_FALSE(w->fullscreen_app_in_front());
    // One pixel short of the monitor is no full screen.
    set_class(std::string("game\0Game\0", 10));
    const uint32_t width = 1919;
    xcb_configure_window(x, other, XCB_CONFIG_WINDOW_WIDTH, &width);
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));
    EXPECT_FALSE(w->fullscreen_app_in_front());
    xcb_destroy_window(x, other);
    xcb_delete_property(x, client.root, active);
    xcb_flush(x);
}

}  // namespace
