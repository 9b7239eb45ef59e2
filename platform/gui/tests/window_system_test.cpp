// window_system_test.cpp: the headless window system through its calls:
// classes and extra bytes, queues across threads, painting, placement and
// z-order, input routed to windows, layered pictures on the composed screen,
// the notification area and the taskbar's windows.
#include "platform/gui/window_system.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/gui/headless.h"
#include "platform/gui/shell_notify.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_dc.h"
#include "platform/machine/test_root.h"
#include "platform/win32/module/module.h"
#include "platform/win32/module/virtual_library.h"

namespace {

// Drives the headless window system with simulated mouse, keyboard and screen calls and checks
// what the windows receive and what the composed screen shows. The fixture registers one window
// class, and its procedure appends each message to the vector this pointer names, so the pointer
// must be set before a test makes its first window. Posted messages and simulated input reach that
// record when pump() or a test's own loop takes them on the test's thread. Most tests therefore
// act first, pump, and then read the record.
std::vector<gui::msg>* seen = nullptr;   // what the test window procedure got

// Recording comes before handling, so messages sent during window creation are kept too. The
// doubled answer to 0x5001 lets a sender on another thread prove that the result travels back to
// it. The rest goes to the default procedure, whose painting and activation the tests rely on.
gui::lresult test_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (seen) seen->push_back(gui::msg{window, message, w, l, 0, {}});
    if (message == 0x5001) return gui::lresult(w * 2);
    return gui::def_window_proc_w(window, message, w, l);
}

class window_system : public ::testing::Test {
protected:
    // A root of its own: the windows of tests running beside it in other
    // processes are listed by their roots.
    machine::test_root root;

    window_system()
    {
        gui::headless_reset();
        seen = &messages;
        gui::wnd_class_ex_w cls;
        cls.proc = &test_proc;
        // With 24 extra bytes, a pointer-sized value fits at offsets 0, 8 and 16, and offset 24 is
        // the first one out of range.
        cls.cls_extra = 24;
        cls.wnd_extra = 24;
        cls.class_name = u"window system test";
        atom = gui::register_class_ex_w(&cls);
    }
    // The order matters: a class in use can't be unregistered, so the windows go first. The pump
    // then takes leftover messages while the record still exists, and the pointer is cleared last
    // because the vector dies with the fixture.
    ~window_system() override
    {
        for (gui::hwnd w : made) gui::destroy_window(w);
        gui::unregister_class_w(gui::make_int_atom(atom), nullptr);
        pump();
        seen = nullptr;
    }
    // Turns edges into a position and size: {10, 20, 110, 70} becomes 100 by 50 at (10, 20). The
    // window starts hidden, so tests that need painting, hit tests or input must show it. The
    // handle is remembered for the destructor.
    gui::hwnd make(gui::rect r, uint32_t ex_style = 0)
    {
        gui::hwnd w = gui::create_window_ex_w(ex_style, gui::make_int_atom(atom), u"t", gui::ws_popup, r.left, r.top,
                                              gui::rect_width(r), gui::rect_height(r), nullptr, nullptr, nullptr,
                                              nullptr);
        made.push_back(w);
        return w;
    }
    // Peeking returns at once on an empty queue, so this ends where a get_message_w loop would
    // block. It serves the calling thread's queue, so it has to run on the thread that made the
    // windows. Translating before dispatching is what turns key presses into characters.
    void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
            gui::translate_message(&m);
            gui::dispatch_message_w(&m);
        }
    }
    // Returns a copy in order of arrival, so a later pump doesn't change a list already taken;
    // call it again to see newer messages.
    std::vector<uint32_t> got(gui::hwnd w)
    {
        std::vector<uint32_t> out;
        for (const gui::msg& m : messages)
            if (m.window == w) out.push_back(m.message);
        return out;
    }
    // Grows through the whole test and covers every window of the class; a test that wants to
    // count from some point on clears it there.
    std::vector<gui::msg> messages;
    gui::atom atom = 0;
    std::vector<gui::hwnd> made;
};

TEST_F(window_system, classes_keep_their_extra_bytes_and_refuse_while_in_use)
{
    ASSERT_NE(atom, 0);
    gui::wnd_class_ex_w again;
    again.proc = &test_proc;
    again.class_name = u"WINDOW SYSTEM TEST";
    EXPECT_EQ(gui::register_class_ex_w(&again), 0) << "names match without regard to case";
    gui::hwnd w = make({10, 20, 110, 70});
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(gui::get_class_long_ptr_w(w, gui::gcw_atom), atom);
    // The setter returns the former value, so the 0 also shows that the extra bytes start out
    // zeroed.
    EXPECT_EQ(gui::set_class_long_w(w, 4, 7), 0u);
    EXPECT_EQ(gui::get_class_long_w(w, 4), 7u);
    // Bytes 16 to 23 are the last pointer-sized slot within the 24.
    EXPECT_EQ(gui::set_window_long_ptr_w(w, 16, 0x1234), 0);
    EXPECT_EQ(gui::get_window_long_ptr_w(w, 16), 0x1234);
    EXPECT_EQ(gui::get_window_long_ptr_w(w, 24), 0) << "beyond the extra bytes";
    // Refused because w still exists.
    EXPECT_FALSE(gui::unregister_class_w(gui::make_int_atom(atom), nullptr));
    // Nothing has been pumped yet, so both messages were delivered inside the create call itself.
    EXPECT_EQ(got(w), (std::vector<uint32_t>{gui::wm_nccreate, gui::wm_create}));
    gui::rect r;
    ASSERT_TRUE(gui::get_window_rect(w, &r));
    EXPECT_EQ(r.left, 10);
    EXPECT_EQ(r.bottom, 70);
    EXPECT_TRUE(gui::destroy_window(w));
    EXPECT_FALSE(gui::is_window(w));
    EXPECT_EQ(gui::get_window_rect(w, &r), false) << "a stale handle is refused";
    // The window is already destroyed, so its handle is dropped to keep the destructor from
    // destroying it again.
    made.clear();
}

TEST_F(window_system, posts_and_sends_cross_threads_and_quit_ends_the_loop)
{
    gui::hwnd w = make({0, 0, 10, 10});
    std::atomic<gui::lresult> answer{0};
    // The send blocks this thread until the owner takes messages, so the loop below must run
    // before the join; joining first would deadlock.
    std::thread other([&] {
        gui::post_message_w(w, 0x5000, 1, 2);
        answer = gui::send_message_w(w, 0x5001, 21, 0);   // answered while the owner waits for messages
        gui::post_message_w(w, 0x5002, 0, 0);
    });
    gui::msg m;
    std::vector<uint32_t> order;
    // The sent 0x5001 is handled inside get_message_w and not returned by it, so only the two
    // posts are counted. The test on the result leaves the loop on quit or error.
    while (order.size() < 2 && gui::get_message_w(&m, nullptr, 0, 0) > 0) {
        order.push_back(m.message);
        gui::dispatch_message_w(&m);
    }
    other.join();
    EXPECT_EQ(order, (std::vector<uint32_t>{0x5000, 0x5002}));
    EXPECT_EQ(answer.load(), 42);
    gui::post_quit_message(3);
    EXPECT_EQ(gui::get_message_w(&m, nullptr, 0, 0), 0);
    // The exit code given to post_quit_message arrives in w.
    EXPECT_EQ(m.w, 3u);
}

TEST_F(window_system, invalid_windows_get_one_paint_until_validated)
{
    gui::hwnd w = make({0, 0, 20, 20});
    gui::show_window(w, gui::sw_showna);
    pump();
    const auto list = got(w);
    // An unvalidated window would be offered wm_paint again on each peek, and the pump would not
    // come to an end.
    EXPECT_EQ(std::count(list.begin(), list.end(), gui::wm_paint), 1) << "the default procedure validates";
    gui::rect part{2, 3, 5, 6};
    gui::invalidate_rect(w, &part, false);
    gui::rect u;
    EXPECT_TRUE(gui::get_update_rect(w, &u, false));
    EXPECT_EQ(u.left, 2);
    EXPECT_EQ(u.bottom, 6);
    pump();
    EXPECT_FALSE(gui::get_update_rect(w, &u, false));
}

TEST_F(window_system, async_placement_from_another_thread_runs_on_the_window_thread)
{
    gui::hwnd w = make({0, 0, 20, 20});
    std::thread other([&] {
        // The zero width and height are ignored because of swp_nosize, which is why the right edge
        // ends at 100 + 20 = 120.
        gui::set_window_pos(w, nullptr, 100, 200, 0, 0,
                            gui::swp_nosize | gui::swp_nozorder | gui::swp_asyncwindowpos);
    });
    other.join();
    gui::rect r;
    gui::get_window_rect(w, &r);
    EXPECT_EQ(r.left, 0) << "not yet: the window thread has not taken messages";
    pump();
    gui::get_window_rect(w, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 200);
    EXPECT_EQ(r.right, 120);
}

TEST_F(window_system, topmost_windows_stay_in_front_and_take_the_point)
{
    gui::hwnd back = make({0, 0, 100, 100});
    gui::hwnd front = make({50, 50, 150, 150});
    gui::show_window(back, gui::sw_show);
    gui::show_window(front, gui::sw_show);
    // The point lies in both windows, since they overlap from 50 to 100 on each axis, so the
    // answer shows which is in front.
    EXPECT_EQ(gui::window_from_point({60, 60}), front);
    gui::set_window_pos(back, gui::hwnd_topmost, 0, 0, 0, 0, gui::swp_nosize | gui::swp_nomove);
    EXPECT_EQ(gui::window_from_point({60, 60}), back);
    gui::show_window(front, gui::sw_show);   // activation stays behind the topmost band
    EXPECT_EQ(gui::window_from_point({60, 60}), back);
    // Being active and being in front are separate: front has the foreground although back covers
    // it at the tested point.
    EXPECT_EQ(gui::get_foreground_window(), front);
    gui::set_window_pos(back, gui::hwnd_notopmost, 0, 0, 0, 0, gui::swp_nosize | gui::swp_nomove);
    EXPECT_EQ(gui::window_from_point({60, 60}), back) << "the top of the others";
    // This process's top-level windows front to back: the taskbar (topmost),
    // then these two (other processes' windows on the root are listed too).
    std::vector<gui::hwnd> order;
    // The callback captures nothing, so the vector's address travels through the lparam. Returning
    // true keeps the enumeration going.
    gui::enum_windows(
        [](gui::hwnd w, gui::lparam l) {
            uint32_t pid = 0;
            gui::get_window_thread_process_id(w, &pid);
            if (pid == uint32_t(::getpid())) reinterpret_cast<std::vector<gui::hwnd>*>(l)->push_back(w);
            return true;
        },
        reinterpret_cast<gui::lparam>(&order));
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], gui::find_window_a("Shell_TrayWnd", nullptr));
    EXPECT_EQ(order[1], back);
    EXPECT_EQ(order[2], front);
    // Click-through: layered and transparent lets the point through.
    gui::set_window_long_ptr_w(back, gui::gwl_exstyle, gui::ws_ex_layered | gui::ws_ex_transparent);
    EXPECT_EQ(gui::window_from_point({60, 60}), front);
}

TEST_F(window_system, input_goes_to_the_capture_window_in_its_client_coordinates)
{
    gui::hwnd w = make({100, 100, 200, 150});
    gui::show_window(w, gui::sw_show);
    gui::headless_mouse_move(110, 120);
    gui::headless_mouse_button(0, true);
    gui::set_capture(w);
    // Outside the window, so only the capture brings it there. Less the window's origin (100,
    // 100), the point (300, 90) becomes (200, -10).
    gui::headless_mouse_move(300, 90);
    gui::headless_key(gui::vk_lshift, true);
    gui::headless_mouse_button(0, false);
    gui::headless_key(gui::vk_lshift, false);
    pump();
    ASSERT_EQ(messages.size() >= 4, true);
    std::vector<gui::msg> mouse;
    // The range covers the move, the left press and the left release, which leaves out key and
    // activation messages.
    for (const gui::msg& m : messages)
        if (m.message >= gui::wm_mousemove && m.message <= gui::wm_lbuttonup) mouse.push_back(m);
    ASSERT_EQ(mouse.size(), 4u);
    EXPECT_EQ(mouse[1].message, gui::wm_lbuttondown);
    EXPECT_EQ(mouse[1].l, gui::make_lparam(10, 20));
    EXPECT_EQ(mouse[2].message, gui::wm_mousemove);
    // The packed halves are unsigned 16-bit values; the cast restores the sign, so 0xFFF6 reads as
    // -10.
    EXPECT_EQ(int16_t(gui::loword(uintptr_t(mouse[2].l))), 200);
    EXPECT_EQ(int16_t(gui::hiword(uintptr_t(mouse[2].l))), -10);
    EXPECT_EQ(mouse[2].w, gui::mk_lbutton);
    // Shift was already up again when the pump ran, so the flags must be those of the moment of
    // the release. The left button is no longer among them.
    EXPECT_EQ(mouse[3].w, gui::mk_shift);
    EXPECT_EQ(gui::get_foreground_window(), w) << "the press activated it";
}

TEST_F(window_system, escape_becomes_a_character_and_leave_tracking_reports_once)
{
    gui::hwnd w = make({0, 0, 50, 50});
    gui::show_window(w, gui::sw_show);
    gui::headless_key(gui::vk_escape, true);
    pump();
    auto list = got(w);
    EXPECT_NE(std::find(list.begin(), list.end(), gui::wm_char), list.end());
    win::hmodule comctl = win::load_library_w(win::system_library_path(u"COMCTL32.DLL").c_str());
    ASSERT_NE(comctl, nullptr);
    auto* track = reinterpret_cast<int32_t (*)(gui::track_mouse_event_t*)>(
        win::get_proc_address(comctl, "_TrackMouseEvent"));
    ASSERT_NE(track, nullptr);
    // The pointer has to be inside the window before leaving it can be tracked.
    gui::headless_mouse_move(10, 10);
    gui::track_mouse_event_t t;
    t.flags = gui::tme_leave;
    t.track = w;
    EXPECT_EQ(track(&t), 1);
    // The first move crosses the right edge at 50; the second stays outside and must not cause
    // another report.
    gui::headless_mouse_move(60, 10);
    gui::headless_mouse_move(70, 10);
    messages.clear();
    pump();
    list = got(w);
    EXPECT_EQ(std::count(list.begin(), list.end(), gui::wm_mouseleave), 1);
    win::free_library(comctl);
}

TEST_F(window_system, layered_pictures_compose_with_alpha_on_the_screen)
{
    gui::hwnd w = make({10, 10, 14, 12}, gui::ws_ex_layered);
    gui::show_window(w, gui::sw_showna);
    void* bits = nullptr;
    gui::hbitmap section = gui::create_dib_section_32(4, 2, &bits);
    ASSERT_NE(section, nullptr);
    auto* px = static_cast<uint32_t*>(bits);
    // Rows are stored bottom-up: px[0] to px[3] are screen row 11 and px[4] to px[7] are row 10.
    for (int i = 0; i < 8; ++i) px[i] = 0xFF0000FF;   // opaque blue
    px[0] = 0x00000000;                                 // bottom row, first pixel: clear
    px[1] = 0x80000080;                                 // half blue, premultiplied
    gui::hdc mem = gui::create_compatible_dc(nullptr);
    gui::select_object(mem, section);
    const gui::screen_image before = gui::headless_screen_image();
    // Row times width plus column works as an index because the composed area starts at (0, 0).
    // This pixel is read before the picture is set, to compare with later.
    const uint32_t desktop = before.pixels[size_t(11) * gui::rect_width(before.area) + 10];
    gui::blend_function blend;
    blend.alpha_format = gui::ac_src_alpha;
    gui::size sz{4, 2};
    gui::point origin{};
    ASSERT_TRUE(gui::update_layered_window(w, nullptr, nullptr, &sz, mem, &origin, 0, &blend, gui::ulw_alpha));
    const gui::screen_image img = gui::headless_screen_image();
    const int32_t width = gui::rect_width(img.area);
    EXPECT_EQ(img.pixels[size_t(10) * width + 12], 0xFF0000FFu);
    EXPECT_EQ(img.pixels[size_t(11) * width + 10], desktop) << "a clear pixel shows the desktop";
    const uint32_t half = img.pixels[size_t(11) * width + 11];
    EXPECT_EQ(half >> 24, 0xFFu);
    // Premultiplied source plus the desktop scaled by the remaining alpha: over a desktop blue of
    // 255 this is 128 + 127 = 255. The tolerance of 1 allows for rounding.
    EXPECT_NEAR(double(half & 0xFF), 0x80 + (desktop & 0xFF) * 0x7F / 255.0, 1.0);
    EXPECT_EQ(gui::window_from_point({10, 11}), nullptr) << "clear pixels let the mouse through";
    EXPECT_EQ(gui::window_from_point({11, 11}), w);
    // BitBlt of the screen back into memory reads what is shown.
    gui::hdc screen = gui::get_dc(nullptr);
    ASSERT_TRUE(gui::bit_blt(mem, 0, 0, 4, 2, screen, 10, 10, gui::srccopy));
    EXPECT_EQ(px[4 + 2], 0xFF0000FFu);   // top row, third pixel
    gui::release_dc(nullptr, screen);
    // The DC goes first because the section is still selected into it.
    gui::delete_dc(mem);
    gui::delete_object(section);
    gui::hwnd plain = make({0, 0, 4, 4});
    // Refused because this window was made without the layered style.
    EXPECT_FALSE(gui::update_layered_window(plain, nullptr, nullptr, &sz, nullptr, nullptr, 0, &blend, 0));
}

TEST_F(window_system, the_notification_area_keeps_icons_and_says_the_shell_restarted)
{
    gui::hwnd w = make({0, 0, 10, 10});
    gui::notify_icon_data_w d;
    d.window = w;
    d.id = 5;
    d.flags = gui::nif_message | gui::nif_tip;
    d.callback_message = 0x8001;
    d.tip[0] = u'x';
    EXPECT_FALSE(gui::shell_notify_icon_w(gui::nim_modify, &d)) << "not there yet";
    // Makes just the next add fail, so the same data is refused once and then accepted.
    gui::headless_notify_fail_adds(1);
    EXPECT_FALSE(gui::shell_notify_icon_w(gui::nim_add, &d));
    EXPECT_TRUE(gui::shell_notify_icon_w(gui::nim_add, &d));
    EXPECT_FALSE(gui::shell_notify_icon_w(gui::nim_add, &d)) << "already there";
    ASSERT_EQ(gui::headless_notify_icons().size(), 1u);
    EXPECT_EQ(gui::headless_notify_icons()[0].tip, u"x");
    // One modify and three adds: refused calls count as well.
    EXPECT_EQ(gui::headless_notify_calls(), 4u);
    gui::headless_shell_restart();
    EXPECT_TRUE(gui::headless_notify_icons().empty());
    pump();
    const uint32_t created = gui::register_window_message_a("taskbarcreated");
    // Registered messages are numbered from 0xC000 up.
    EXPECT_GE(created, 0xC000u);
    auto list = got(w);
    EXPECT_NE(std::find(list.begin(), list.end(), created), list.end());
}

TEST_F(window_system, the_taskbar_may_lie_along_any_edge_of_the_primary_monitor)
{
    struct row {
        gui::taskbar_edge edge;
        // The work area is the 1280 by 720 monitor less a bar 60 thick: on the right edge, 1280 -
        // 60 = 1220 is where the work area ends and the bar begins.
        gui::rect bar, work;
    } rows[] = {{gui::taskbar_edge::left, {0, 0, 60, 720}, {60, 0, 1280, 720}},
                {gui::taskbar_edge::top, {0, 0, 1280, 60}, {0, 60, 1280, 720}},
                {gui::taskbar_edge::right, {1220, 0, 1280, 720}, {0, 0, 1220, 720}},
                {gui::taskbar_edge::bottom, {0, 660, 1280, 720}, {0, 0, 1280, 660}}};
    for (const row& r : rows) {
        gui::headless_set_screen({{0, 0, 1280, 720}, {1280, 0, 2560, 1440}}, 60, r.edge);
        gui::rect bar;
        ASSERT_TRUE(gui::get_window_rect(gui::find_window_a("Shell_TrayWnd", nullptr), &bar));
        EXPECT_EQ(bar.left, r.bar.left);
        EXPECT_EQ(bar.top, r.bar.top);
        EXPECT_EQ(bar.right, r.bar.right);
        EXPECT_EQ(bar.bottom, r.bar.bottom);
        gui::monitor_info_ex_w info;
        ASSERT_TRUE(gui::get_monitor_info_w(gui::monitor_from_point({5, 5}, 0), &info));
        EXPECT_EQ(info.work.left, r.work.left);
        EXPECT_EQ(info.work.top, r.work.top);
        EXPECT_EQ(info.work.right, r.work.right);
        EXPECT_EQ(info.work.bottom, r.work.bottom);
        ASSERT_TRUE(gui::get_monitor_info_w(gui::monitor_from_point({1500, 5}, 0), &info));
        EXPECT_EQ(info.work.bottom, 1440);   // the second monitor has no taskbar
    }
}

TEST_F(window_system, the_taskbar_holds_the_notification_toolbar)
{
    gui::headless_set_screen({{0, 0, 1280, 720}, {1280, 0, 2560, 1440}}, 80);
    EXPECT_EQ(gui::get_system_metrics(gui::sm_cxvirtualscreen), 2560);
    EXPECT_EQ(gui::get_system_metrics(gui::sm_cmonitors), 2);
    gui::hwnd bar = gui::find_window_a("Shell_TrayWnd", nullptr);
    ASSERT_NE(bar, nullptr);
    gui::rect r;
    gui::get_window_rect(bar, &r);
    // With no edge given the bar lies at the bottom, so its top is 720 - 80 = 640.
    EXPECT_EQ(r.top, 640);
    EXPECT_EQ(r.right, 1280);
    // Descending by ChildWindowFromPointEx from the taskbar ends in the toolbar.
    gui::hwnd c = gui::child_window_from_point_ex(bar, {1280 - 176 + 5, 10}, gui::cwp_skipinvisible);
    ASSERT_NE(c, bar);
    // The point is now relative to c, the child found in the step before, not to the taskbar.
    gui::hwnd t = gui::child_window_from_point_ex(c, {5, 10}, gui::cwp_skipinvisible);
    char name[32];
    gui::get_class_name_a(t, name, sizeof name);
    EXPECT_STREQ(name, "ToolbarWindow32");
    // The bar is 80 high, so y = 100 is outside it and gives null rather than the bar itself.
    EXPECT_EQ(gui::child_window_from_point_ex(bar, {5, 100}, 0), nullptr);
    gui::monitor_info_ex_w info;
    ASSERT_TRUE(gui::get_monitor_info_w(gui::monitor_from_point({1500, 10}, 0), &info));
    EXPECT_EQ(std::u16string(info.device), u"\\\\.\\DISPLAY2");
    // The point is left of both monitors; the nearest is the primary, whose work area ends above
    // the taskbar at 640.
    ASSERT_TRUE(gui::get_monitor_info_w(gui::monitor_from_point({-5, 10}, gui::monitor_defaulttonearest), &info));
    EXPECT_EQ(info.work.bottom, 640);
    EXPECT_EQ(gui::monitor_from_point({-5, 10}, gui::monitor_defaulttonull), nullptr);
}

}  // namespace
