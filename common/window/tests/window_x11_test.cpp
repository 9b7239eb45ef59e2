// window_x11_test.cpp: the library window on a real X server: an Xvfb of the
// suite's own on a free display shows a layered window exactly as the
// headless canvas holds it, clicks and drags injected with XTest reach the
// window, and an icon-mode window docks into a system tray that the test
// owns. The suite needs a process of its own (CTest gives one), since the
// display is chosen when the process first uses a window.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/window/tests/window_fixture.h"
#include "common/window/tests/xvfb_server.h"
#include "platform/gui/display.h"
#include "platform/gui/shell_notify.h"
#include "platform/gui/window_dc.h"

namespace {

using window_test::recording_window;
using window_test::xvfb_server;

xvfb_server* server = nullptr;

class window_x11 : public window_test::fixture {
public:
    static void SetUpTestSuite()
    {
        server = new xvfb_server;
        if (!server->start()) return;
        setenv("DISPLAY", server->display.c_str(), 1);
        setenv("KORVALUNE_GUI", "x11", 1);
    }
    static void TearDownTestSuite()
    {
        delete server;   // ends the Xvfb, also after failed cases
        server = nullptr;
    }

protected:
    void SetUp() override
    {
        if (server->display.empty()) GTEST_SKIP() << "no Xvfb to start";
        if (std::string(gui::display_backend_name()) != "x11")
            GTEST_SKIP() << "the process chose its display before this suite (run the suite alone)";
        x = xcb_connect(server->display.c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(x));
        root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    }
    void TearDown() override
    {
        if (x) xcb_disconnect(x);
    }

    // Runs the window thread's messages until done says so; false when
    // nothing arrived for 10 s.
    template <class Done>
    bool pump_until(Done done)
    {
        while (!done()) {
            if (!gui::wait_message(10000)) return false;
            pump();
        }
        return true;
    }
    void fake(uint8_t type, uint8_t detail, int16_t px = 0, int16_t py = 0)
    {
        xcb_test_fake_input(x, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, px, py,
                            0);
        xcb_flush(x);
    }
    // A shown 200 × 60 layered window with an opaque test picture.
    void show_picture(recording_window& w, int32_t left, int32_t top)
    {
        w.create_window(0, nullptr, nullptr, nullptr, u"x11", gui::ws_popup, gui::ws_ex_layered, nullptr, nullptr,
                        nullptr);
        ASSERT_NE(w.hwnd, nullptr);
        w.move_to(left, top);
        w.set_size(200, 60);
        void* bits = nullptr;
        gui::hbitmap section = gui::create_dib_section_32(200, 60, &bits);
        ASSERT_NE(section, nullptr);
        auto* px = static_cast<uint32_t*>(bits);
        for (uint32_t i = 0; i < 200 * 60; ++i)
            px[i] = 0xFF000000u | ((i * 7) & 0xFF) << 16 | ((i / 200 * 13) & 0xFF) << 8 | ((i % 200) & 0xFF);
        gui::hdc dc = gui::create_compatible_dc(nullptr);
        gui::select_object(dc, section);
        gui::blend_function blend;
        blend.alpha_format = gui::ac_src_alpha;
        const gui::size area{200, 60};
        const gui::point origin{};
        ASSERT_TRUE(gui::update_layered_window(w.hwnd, nullptr, nullptr, &area, dc, &origin, 0, &blend,
                                               gui::ulw_alpha));
        gui::delete_dc(dc);
        gui::delete_object(section);
        w.show(gui::sw_show, false);
        pump();
        ASSERT_TRUE(gui::display_sync(10000));
    }

    xcb_connection_t* x = nullptr;
    xcb_window_t root = 0;
};

TEST_F(window_x11, the_screen_shows_the_layered_window_as_the_canvas_holds_it)
{
    recording_window w;
    show_picture(w, 100, 120);
    xcb_get_image_reply_t* shot = xcb_get_image_reply(
        x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 100, 120, 200, 60, ~0u), nullptr);
    ASSERT_NE(shot, nullptr);
    ASSERT_EQ(xcb_get_image_data_length(shot), 200 * 60 * 4);
    const auto* screen = reinterpret_cast<const uint32_t*>(xcb_get_image_data(shot));
    const gui::screen_image canvas = gui::headless_window_image(w.hwnd);
    ASSERT_EQ(canvas.pixels.size(), size_t(200 * 60));
    int differ = 0;
    for (size_t i = 0; i < canvas.pixels.size(); ++i)
        if ((screen[i] & 0xFFFFFF) != (canvas.pixels[i] & 0xFFFFFF)) ++differ;
    EXPECT_EQ(differ, 0);
    free(shot);
}

TEST_F(window_x11, a_click_reaches_the_window_as_press_and_click)
{
    recording_window w;
    w.press_answer = false;   // no drag: the release is a click
    show_picture(w, 300, 300);
    fake(XCB_MOTION_NOTIFY, 0, 350, 330);
    fake(XCB_BUTTON_PRESS, 1);
    fake(XCB_BUTTON_RELEASE, 1);
    auto clicks = [&] {
        std::vector<int32_t> kinds;
        for (const auto& e : w.mouse_events())
            if (std::get<2>(e) != 2) kinds.push_back(std::get<2>(e));
        return kinds;
    };
    ASSERT_TRUE(pump_until([&] { return clicks().size() >= 2; }));
    EXPECT_EQ(clicks(), (std::vector<int32_t>{1, 0}));
    bool found = false;
    for (const auto& e : w.mouse_events())
        if (std::get<2>(e) == 1) found = std::get<0>(e) == 50 && std::get<1>(e) == 30;
    EXPECT_TRUE(found) << "at the point in the window";
}

TEST_F(window_x11, a_drag_of_20_pixels_moves_the_x_window_by_20)
{
    recording_window w;
    show_picture(w, 500, 500);
    fake(XCB_MOTION_NOTIFY, 0, 520, 520);
    fake(XCB_BUTTON_PRESS, 1);
    fake(XCB_MOTION_NOTIFY, 0, 530, 520);
    fake(XCB_MOTION_NOTIFY, 0, 540, 520);
    fake(XCB_BUTTON_RELEASE, 1);
    ASSERT_TRUE(pump_until([&] { return w.drag_ends.load() == 1; }));
    gui::rect r;
    gui::get_window_rect(w.hwnd, &r);
    EXPECT_EQ(r.left, 520);
    EXPECT_EQ(r.top, 500);
    ASSERT_TRUE(gui::display_sync(10000));
    // The X window of that size stands there too.
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(x, xcb_query_tree(x, root), nullptr);
    ASSERT_NE(tree, nullptr);
    bool placed = false;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(x, xcb_get_geometry(x, children[i]), nullptr);
        if (g && g->width == 200 && g->height == 60 && g->x == 520 && g->y == 500) placed = true;
        free(g);
    }
    free(tree);
    EXPECT_TRUE(placed);
}

TEST_F(window_x11, an_icon_docks_into_the_tray_the_test_owns)
{
    recording_window owner_window, icon_window;
    make(owner_window, {0, 0, 10, 10});
    make(icon_window, {0, 0, 16, 16}, &owner_window);
    icon_window.init_taskbar_icon();
    ASSERT_TRUE(icon_window.icon_mode);

    // No tray manager yet: the add fails and waits for a retry.
    icon_window.show(gui::sw_show, false);
    pump();
    EXPECT_TRUE(icon_window.tbi.readd_pending);
    EXPECT_TRUE(gui::headless_notify_icons().empty());

    auto intern = [&](const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    };
    const xcb_window_t manager = xcb_generate_id(x);
    xcb_create_window(x, XCB_COPY_FROM_PARENT, manager, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(x, manager, intern("_NET_SYSTEM_TRAY_S0"), XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(x, xcb_get_input_focus(x), nullptr));

    icon_window.tbi.update_tip();   // the retry
    EXPECT_FALSE(icon_window.tbi.readd_pending);
    EXPECT_EQ(gui::headless_notify_icons().size(), 1u);
    const xcb_atom_t opcode = intern("_NET_SYSTEM_TRAY_OPCODE");
    bool docked = false;
    pollfd fd{xcb_get_file_descriptor(x), POLLIN, 0};
    // Events may already wait in the connection's queue, read with a reply.
    for (bool first = true; !docked && (first || poll(&fd, 1, 10000) > 0); first = false) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(x)) {
            if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                docked = m->type == opcode && m->window == manager && m->data.data32[1] == 0 &&
                         m->data.data32[2] != 0;
            }
            free(e);
        }
    }
    EXPECT_TRUE(docked) << "the dock request";
    icon_window.show(0, false);
    pump();
    EXPECT_TRUE(gui::headless_notify_icons().empty());
}

}  // namespace
