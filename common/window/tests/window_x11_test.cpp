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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/window/taskbar_icon.h"
#include "common/window/tests/window_fixture.h"
#include "common/window/tests/xvfb_server.h"
#include "platform/gui/display.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/shell_notify.h"
#include "platform/gui/window_dc.h"

namespace {

using window_test::recording_window;

class window_x11 : public window_test::x11_fixture<window_test::fixture> {
protected:
    void SetUp() override
    {
        x11_fixture::SetUp();
        x = client.x;
        root = client.root;
    }

    template <class Done>
    bool pump_until(Done done)
    {
        return window_test::x11_client::pump_until(pump, done);
    }
    void fake(uint8_t type, uint8_t detail, int16_t px = 0, int16_t py = 0) { client.fake(type, detail, px, py); }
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

// A system tray of the test's own on a connection of its own, as a desktop
// panel hosts one: it owns the tray selection, says so to the root window
// with MANAGER, and embeds each icon that asks to dock into its panel at
// the right end of the screen, at the panel's icon size. Closing the
// connection ends it as a crashed panel ends.
class tray_host {
public:
    static constexpr int16_t left = 1820, top = 1048;
    static constexpr uint16_t icon_side = 24;

    bool start(const std::string& display)
    {
        c = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c)) return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        root = screen->root;
        panel = xcb_generate_id(c);
        const uint32_t values[] = {0x202020, 1};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, panel, root, left, top, 100, 32, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, panel);
        const xcb_atom_t selection = intern("_NET_SYSTEM_TRAY_S0");
        xcb_set_selection_owner(c, panel, selection, XCB_CURRENT_TIME);
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = root;
        e.type = intern("MANAGER");
        e.data.data32[0] = XCB_CURRENT_TIME;
        e.data.data32[1] = selection;
        e.data.data32[2] = panel;
        xcb_send_event(c, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&e));
        opcode = intern("_NET_SYSTEM_TRAY_OPCODE");
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return true;
    }
    void stop()
    {
        if (c) xcb_disconnect(c);
        c = nullptr;
        docked = XCB_NONE;
    }
    ~tray_host() { stop(); }

    // Docks what asks to be docked, without waiting; the icon docked last.
    xcb_window_t serve()
    {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            if ((e->response_type & 0x7F) == XCB_CLIENT_MESSAGE && m->type == opcode && m->data.data32[1] == 0) {
                const xcb_window_t icon = m->data.data32[2];
                xcb_change_save_set(c, XCB_SET_MODE_INSERT, icon);
                xcb_reparent_window(c, icon, panel, 4, 4);
                const uint32_t size[] = {icon_side, icon_side};
                xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
                xcb_map_window(c, icon);
                xcb_flush(c);
                docked = icon;
            }
            free(e);
        }
        return docked;
    }

private:
    xcb_atom_t intern(const char* name)
    {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0, panel = 0, docked = XCB_NONE;
    xcb_atom_t opcode = 0;
};

// A tray icon that notes which of its mouse operations ran: 2 left button
// down, 3 left button up, 4 context menu, 5 double click.
struct noting_icon : cl::taskbar_icon {
    void on_lbuttondown(gui::wparam w, gui::lparam) override { note(w, 2); }
    void on_lbuttonup(gui::wparam w, gui::lparam) override { note(w, 3); }
    void on_rbuttondown(gui::wparam w, gui::lparam) override { note(w, 4); }
    void on_lbuttondblclk(gui::wparam w, gui::lparam) override { note(w, 5); }
    void note(gui::wparam w, int slot)
    {
        if (w == icon_data.id) slots.push_back(slot);
    }
    std::vector<int> slots;
};

constexpr uint32_t icon_colour = 0x20C040;

// Pixels of the icon's colour on the screen within a rectangle.
int icon_pixels_in(xcb_connection_t* x, xcb_window_t root, gui::rect r)
{
    xcb_get_image_reply_t* shot = xcb_get_image_reply(
        x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(r.left), int16_t(r.top),
                         uint16_t(gui::rect_width(r)), uint16_t(gui::rect_height(r)), ~0u),
        nullptr);
    if (!shot) return -1;
    int n = 0;
    const auto* px = reinterpret_cast<const uint32_t*>(xcb_get_image_data(shot));
    for (int i = 0; i < xcb_get_image_data_length(shot) / 4; ++i)
        if ((px[i] & 0xFFFFFF) == icon_colour) ++n;
    free(shot);
    return n;
}

TEST_F(window_x11, the_tray_icon_shows_at_the_trays_size_comes_back_after_a_restart_and_answers_clicks)
{
    recording_window owner_window;
    make(owner_window, {0, 0, 10, 10});
    gui::icon_image im;
    im.width = im.height = 16;
    im.pixels.assign(256, 0xFF000000u | icon_colour);
    im.mask.assign(256, 0);
    const gui::hicon picture = gui::create_icon(im);
    ASSERT_NE(picture, nullptr);
    noting_icon icon;
    icon.create(&owner_window, u"Korvalune", 1);
    icon.images[0] = picture;
    icon.set_icon(0, false);   // no tray yet: the add waits for one
    EXPECT_TRUE(icon.readd_pending);

    const gui::rect panel{tray_host::left, tray_host::top, tray_host::left + 100, tray_host::top + 32};
    const gui::rect corner{0, 0, 40, 40};   // where an icon the tray let go of would stand
    // Runs the program's side until the screen shows what is asked; false
    // after a generous bound.
    auto until = [&](tray_host& host, auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            host.serve();
            gui::wait_message(50);
            pump();
        }
        return true;
    };
    const int whole_icon = tray_host::icon_side * tray_host::icon_side;
    {
        // The tray starts after the program: its icon docks, scaled to the
        // tray's 24 pixels.
        tray_host host;
        ASSERT_TRUE(host.start(server()->display));
        EXPECT_TRUE(until(host, [&] { return icon_pixels_in(x, root, panel) >= whole_icon; }))
            << icon_pixels_in(x, root, panel) << " pixels of the icon in the tray";
        const xcb_window_t docked = host.serve();
        ASSERT_NE(docked, XCB_NONE);
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(x, xcb_get_geometry(x, docked), nullptr);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->width, tray_host::icon_side);
        free(g);

        // A double click, then a right click on the icon.
        const int16_t cx = int16_t(tray_host::left + 4 + 12), cy = int16_t(tray_host::top + 4 + 12);
        fake(XCB_MOTION_NOTIFY, 0, cx, cy);
        for (int i = 0; i < 2; ++i) {
            fake(XCB_BUTTON_PRESS, 1);
            fake(XCB_BUTTON_RELEASE, 1);
        }
        fake(XCB_BUTTON_PRESS, 3);
        fake(XCB_BUTTON_RELEASE, 3);
        EXPECT_TRUE(until(host, [&] { return icon.slots.size() >= 5; }));
        EXPECT_EQ(icon.slots, (std::vector<int>{2, 3, 5, 3, 4}));
    }
    // The tray ended with its connection: the icon does not stay behind on
    // the desktop, and it docks into the tray that starts next.
    tray_host again;
    EXPECT_TRUE(until(again, [&] { return icon_pixels_in(x, root, corner) == 0; }));
    ASSERT_TRUE(again.start(server()->display));
    EXPECT_TRUE(until(again, [&] { return icon_pixels_in(x, root, panel) >= whole_icon; }))
        << icon_pixels_in(x, root, panel) << " pixels of the icon in the tray started again";
    icon.set_icon(-1, false);
    pump();
    EXPECT_TRUE(gui::headless_notify_icons().empty());
    gui::destroy_icon(picture);
}

}  // namespace
