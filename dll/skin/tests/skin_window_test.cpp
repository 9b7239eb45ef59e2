// skin_window_test.cpp: a loaded skin at work: value passes from a status
// record, the shaping effect's decay, the mouse from the top down, element
// actions and their stored states, skin timing, remote delivery and display
// keys, and the window on the headless screen (painting, input, double
// click, closing through the owner).
#include <gtest/gtest.h>

#include <cstring>

#include "common/ini/cached_ini.h"
#include "common/format/format.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/remote_host_hooks.h"
#include "dll/skin/tests/skin_fixture.h"
#include "dll/skin/tests/test_element.h"
#include "dll/web/status_record.h"
#include "platform/gui/headless.h"
#include "platform/gui/window_system.h"
#include "platform/nt/clock.h"
#include "common/timer/global_timers.h"

namespace skin_window_test {

using namespace skin_test;
using mouse = test_element::mouse_event;

const std::string head = "[All]\nVersion=tumoskin v1.0\nName=Test\nBackground=bg.bmp\n";

// A library window that records the messages its procedure receives.
struct owner_window : cl::window {
    gui::lresult wnd_proc(uint32_t message, gui::wparam w, gui::lparam l) override
    {
        messages.push_back(message);
        return cl::window::wnd_proc(message, w, l);
    }
    std::vector<uint32_t> messages;
};

class skin_windows : public skin_fixture {
protected:
    skin_windows()
    {
        gui::headless_reset();
        remote_host().clear();
        write("bg.bmp", bmp24(solid(100, 20, 0xFF204060)));
        host.write_delay = 0;
        host.set_file(u"C:\\skins\\host.ini", false);
    }
    ~skin_windows() override
    {
        window.reset();
        pump();
    }
    // all_keys go into [All].
    void load(const std::string& sections, bool remote = false, cl::window* owner = nullptr,
              const std::string& all_keys = "")
    {
        write("skin.ini", head + all_keys + sections);
        auto helper = std::make_unique<test_helper>(&host);
        helper->owner = owner;
        window = std::make_unique<skin::skin_window>(u"net1", std::move(helper));
        window->error_boxes = false;
        window->remote = remote;
        window->create(u"C:\\skins\\test\\skin.ini");
    }
    test_element& element(size_t i) { return static_cast<test_element&>(*window->bindings.at(i).element); }
    static void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
            gui::translate_message(&m);
            gui::dispatch_message_w(&m);
        }
    }
    // A remote window paints as its limiter would.
    void remote_paint()
    {
        cl::mutex_auto guard(&window->throttle.lock);
        window->paint();
    }

    cl::cached_ini host;
    web::stat_info record{};
    std::unique_ptr<skin::skin_window> window;
};

TEST_F(skin_windows, value_passes_deliver_the_record)
{
    load("[disp_rx]\nvalue=rx_speed\nmethod=text\nrect=0,0,1,1\n"
         "[disp_bytes]\nvalue=tx_bytes\nmethod=text\nrect=0,0,1,1\n"
         "[disp_name]\nvalue=slot2_name\nmethod=text\nrect=0,0,1,1\n"
         "[disp_speed]\nvalue=slot2_speed\nmethod=text\nrect=0,0,1,1\n"
         "[disp_level]\nvalue=tx_shape_level\nmethod=text\nrect=0,0,1,1\n"
         "[disp_number]\nvalue=-42\nmethod=animation\nrect=0,0,1,1\n"
         "[disp_words]\nvalue=- two words\nmethod=text\nrect=0,0,1,1\n"
         "[disp_msg]\nvalue=msg3\nmethod=text\nrect=0,0,1,1\n"
         "[disp_v6]\nvalue=perc_v6\nmethod=text\nrect=0,0,1,1\n");
    ASSERT_EQ(window->bindings.size(), 9u);
    // Without a status source nothing arrives, however often.
    for (int i = 0; i < 3; ++i) window->refresh_values();
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(element(i).value, -12345) << i;

    record.rx_speed = -7;
    record.tx_bytes = 0x100000005LL;
    std::memcpy(record.slots[1].name, u"slot two", sizeof u"slot two");
    record.slots[1].speed = 300;
    record.tx_queue_level = 4;
    record.perc_v6 = 55;
    window->status = &record;
    skin::update_tick = 0;
    window->refresh_values();
    EXPECT_NE(skin::update_tick.load(), 0u);
    EXPECT_EQ(element(0).value, -7);
    EXPECT_EQ(element(1).value, 5);   // 64 bits arrive as their low 32
    EXPECT_EQ(narrow(element(2).text), "slot two");
    EXPECT_EQ(element(3).value, 300);
    EXPECT_EQ(element(4).value, 4);
    EXPECT_EQ(element(5).value, 42);
    EXPECT_EQ(narrow(element(6).text), "two words");
    EXPECT_EQ(element(7).value, 0);
    EXPECT_EQ(element(8).value, 55);
}

TEST_F(skin_windows, shaping_effect_decays_by_a_sixth)
{
    load("[disp_e]\nvalue=tx_shape_effect\nmethod=text\nrect=0,0,1,1\n");
    window->status = &record;
    struct pass {
        uint32_t max_before;
        int32_t effect;
        uint32_t max_after;
    };
    for (const pass& p : {pass{1200, 9, 833}, pass{1000, 9, 833}, pass{833, 9, 694}, pass{1, 9, 0}, pass{0, 0, 0}}) {
        record.tx_shape_effect_max = p.max_before;
        window->refresh_values();
        EXPECT_EQ(record.tx_shape_effect, p.effect) << p.max_before;
        EXPECT_EQ(record.tx_shape_effect_max, p.max_after) << p.max_before;
    }
    // The element sees the effect of the pass before.
    window->refresh_values();
    EXPECT_EQ(element(0).value, 0);
}

TEST_F(skin_windows, mouse_goes_from_the_top_down)
{
    load("[disp_low]\nvalue=open\nmethod=text\nrect=0,0,50,20\nmouse=1\n"
         "[disp_high]\nvalue=open\nmethod=text\nrect=10,0,60,20\nmouse=1\n"
         "[disp_off]\nvalue=open\nmethod=text\nrect=0,0,100,20\nmouse=1\nenabled=0\n");
    test_element &low = element(0), &high = element(1), &off = element(2);
    EXPECT_FALSE(window->on_mouse(20, 5, skin::mouse_down));   // handled
    EXPECT_TRUE(low.mice.empty());
    EXPECT_EQ(high.mice, (std::vector<mouse>{{20, 5, 1}}));
    EXPECT_FALSE(window->on_mouse(20, 5, skin::mouse_move));   // both see a move
    EXPECT_EQ(low.mice, (std::vector<mouse>{{20, 5, 2}}));
    // Over a handling element the cursor is the hand; elsewhere the one
    // it replaced comes back.
    const gui::hcursor hand = gui::load_cursor_w(nullptr, reinterpret_cast<const char16_t*>(uintptr_t(gui::idc_hand)));
    const gui::hcursor before = window->previous_cursor;
    EXPECT_EQ(gui::get_cursor(), hand);
    EXPECT_NE(before, hand);
    EXPECT_TRUE(window->on_mouse(80, 5, skin::mouse_down));    // nobody: the window may drag
    EXPECT_EQ(gui::get_cursor(), before);
    EXPECT_EQ(low.mice.size(), 2u);
    EXPECT_TRUE(off.mice.empty());
    // Coordinates arrive as signed 16-bit values (the pointer leaving).
    EXPECT_TRUE(window->on_mouse(0xFFFF, 0xFFFF, skin::mouse_move));
    EXPECT_EQ(low.mice.back(), (mouse{-1, -1, 2}));

    // A blocking element on top hides the others, handled or not.
    high.blocks = true;
    low.mice.clear();
    window->on_mouse(5, 5, skin::mouse_move);
    window->on_mouse(5, 5, skin::mouse_down);
    EXPECT_TRUE(low.mice.empty());
}

TEST_F(skin_windows, element_actions_by_section_name)
{
    load("[disp1]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
         "[disp2]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
         "[DISP3]\nvalue=open\nmethod=text\nrect=0,0,1,1\n");
    const std::u16string prefix = cl::format(u"toggle_Test%08x_", window->skin_crc);
    auto stored = [&](const std::u16string& section) {
        std::u16string v = u"none";
        host.get_string(u"net1", prefix + section + u"_enabled", v);
        return narrow(v);
    };
    window->do_element_action(u" disp2 ,DISP3", true, skin::action_toggle, 0);
    EXPECT_FALSE(element(1).on);
    EXPECT_FALSE(element(2).on);
    EXPECT_TRUE(element(0).on);
    EXPECT_EQ(stored(u"disp2"), "0");
    EXPECT_EQ(stored(u"DISP3"), "0");
    EXPECT_EQ(stored(u"disp1"), "none");

    // Names match without regard to case; enable and disable act once.
    window->do_element_action(u"Disp3", true, skin::action_enable, 0);
    window->do_element_action(u"disp3,nothing,", true, skin::action_enable, 0);
    EXPECT_TRUE(element(2).on);
    EXPECT_EQ(stored(u"DISP3"), "1");
    window->do_element_action(u"disp1", false, skin::action_disable, 0);
    window->do_element_action(u"disp1", false, skin::action_disable, 0);
    EXPECT_FALSE(element(0).on);
    EXPECT_EQ(stored(u"disp1"), "none");
    window->do_element_action(u"disp1", true, 9, 0);   // unknown: no change, stores 0
    EXPECT_FALSE(element(0).on);
    EXPECT_EQ(stored(u"disp1"), "0");

    // The alpha takes the value's low byte and is never stored.
    window->do_element_action(u"disp2", true, skin::action_alpha, 300);
    EXPECT_EQ(element(1).params.alpha, 44);
    EXPECT_EQ(element(1).invalidations, 1);
    EXPECT_EQ(stored(u"disp2"), "0");

    // The saved states come back at the next load of the same skin.
    load("[disp1]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
         "[disp2]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
         "[DISP3]\nvalue=open\nmethod=text\nrect=0,0,1,1\n");
    EXPECT_FALSE(element(0).on);
    EXPECT_FALSE(element(1).on);
    EXPECT_TRUE(element(2).on);
}

TEST_F(skin_windows, remote_delivery_and_display_keys)
{
    host.put_string(u"All", u"skin_timing", u"1", false);
    load("[disp_area]\nmethod=activearea\nrect=20,5,30,8\nmouse=1\n", true, nullptr,
         "main_rect=0,0,50,10\ndisplay_key3=disp_area\n");
    ASSERT_TRUE(window->off_screen);
    ASSERT_EQ(window->display_keys[2], window->bindings.at(0).element.get());
    window->background.pixels[0] = 0x80404040u;   // premultiplied (64, 64, 64, 128)
    window->background.pixels[1] = 0x00000000u;
    window->background.pixels[99] = 0x80404040u;  // outside the main rectangle
    {
        std::lock_guard<std::mutex> guard(remote_host().lock);
        remote_host().keydowns.insert(3);
        remote_host().keyups.insert(3);
    }
    remote_paint();
    {
        std::lock_guard<std::mutex> guard(remote_host().lock);
        ASSERT_EQ(remote_host().pictures.size(), 1u);
        const std::vector<uint32_t>& p = remote_host().pictures[0];
        ASSERT_EQ(p.size(), 500u);
        EXPECT_EQ(p[0], 0x807F7F7Fu);   // straight alpha: (127, 127, 127, 128)
        EXPECT_EQ(p[1], 0u);
        EXPECT_EQ(p[2], 0xFF204060u);
        EXPECT_EQ(p[5 * 50 + 25], 0xFF00FF00u);   // the element painted
        EXPECT_EQ(remote_host().alphas[0], 255);
        EXPECT_TRUE(remote_host().keydowns.empty());
        EXPECT_TRUE(remote_host().keyups.empty());
    }
    // Moved onto and pressed, then released and the pointer moved away to
    // the main rectangle's corner.
    EXPECT_EQ(element(0).mice, (std::vector<mouse>{{20, 5, 2}, {20, 5, 1}, {20, 5, 0}, {50, 10, 2}}));

    // Skin timing: the tooltip after every paint; the minimum fell from
    // the largest value.
    EXPECT_EQ(window->tooltip.rfind(u"Skin timing: min:", 0), 0u);
    EXPECT_NE(window->tooltip.find(u" cnt:1\n"), std::u16string::npos);
    EXPECT_LT(window->timing_min, UINT64_MAX);
    remote_paint();
    EXPECT_NE(window->tooltip.find(u" cnt:2\n"), std::u16string::npos);

    // Hidden (the fade step asks for hiding), the picture has alpha 0.
    window->fade_in_step = -1;
    remote_paint();
    std::lock_guard<std::mutex> guard(remote_host().lock);
    EXPECT_EQ(remote_host().alphas.back(), 0);
}

TEST_F(skin_windows, on_the_screen_with_input)
{
    load("[disp_area]\nvalue=open\nmethod=text\nrect=20,5,30,15\nmouse=1\n");
    ASSERT_TRUE(window->create_screen_window());
    window->move_to(200, 100);
    window->show(gui::sw_show, false);
    pump();
    ASSERT_TRUE(window->visible);
    pump();
    const gui::screen_image screen = gui::headless_screen_image();
    auto at = [&](int32_t x, int32_t y) {
        return screen.pixels[size_t(y - screen.area.top) * size_t(gui::rect_width(screen.area)) +
                             size_t(x - screen.area.left)];
    };
    EXPECT_EQ(at(200, 100) & 0xFFFFFF, 0x204060u);
    EXPECT_EQ(at(225, 110) & 0xFFFFFF, 0x00FF00u);

    // A click on the element reaches it as a move, a press and a click.
    gui::headless_mouse_move(225, 110);
    gui::headless_mouse_button(0, true);
    gui::headless_mouse_button(0, false);
    pump();
    std::vector<int32_t> kinds;
    for (const mouse& m : element(0).mice) kinds.push_back(m.kind);
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(kinds.end() - 2, kinds.end()), (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(element(0).mice.back(), (mouse{25, 10, 0}));

    // A double click on the element keeps the window; elsewhere it hides it.
    window->dispatch(gui::wm_lbuttondblclk, 0, gui::lparam(10 << 16 | 25));
    pump();
    EXPECT_TRUE(window->visible);
    window->dispatch(gui::wm_lbuttondblclk, 0, gui::lparam(2 << 16 | 2));
    pump();
    EXPECT_FALSE(window->visible);
}

TEST_F(skin_windows, close_goes_to_the_owner)
{
    owner_window owner;
    owner.create_window(0, nullptr, nullptr, nullptr, u"owner", gui::ws_popup, 0, nullptr, nullptr, nullptr);
    load("[disp_a]\nvalue=open\nmethod=text\nrect=0,0,1,1\n", false, &owner);
    ASSERT_TRUE(window->create_screen_window());
    EXPECT_EQ(window->owner, &owner);
    EXPECT_EQ(window->dispatch(gui::wm_close, 0, 0), 0);
    pump();
    EXPECT_NE(window->hwnd, nullptr);
    EXPECT_NE(std::find(owner.messages.begin(), owner.messages.end(), gui::wm_close), owner.messages.end());

    // Without an owner the window stays and nothing is posted.
    load("[disp_a]\nvalue=open\nmethod=text\nrect=0,0,1,1\n");
    ASSERT_TRUE(window->create_screen_window());
    EXPECT_EQ(window->dispatch(gui::wm_close, 0, 0), 0);
    pump();
    EXPECT_TRUE(gui::is_window(window->hwnd));
    window.reset();
    owner.destroy_window();
}

TEST_F(skin_windows, messages_for_the_owner_and_a_window_without_layering)
{
    owner_window owner;
    owner.create_window(0, nullptr, nullptr, nullptr, u"owner", gui::ws_popup, 0, nullptr, nullptr, nullptr);
    // An element that refuses the layered style: the window is painted
    // with a plain copy.
    load("[disp_f]\nvalue=open\nmethod=fader\nrect=20,5,30,15\n", false, &owner);
    ASSERT_FALSE(window->layered);
    ASSERT_TRUE(window->create_screen_window());
    window->move_to(500, 400);
    window->show(gui::sw_show, false);
    pump();
    const gui::screen_image screen = gui::headless_screen_image();
    auto at = [&](int32_t x, int32_t y) {
        return screen.pixels[size_t(y - screen.area.top) * size_t(gui::rect_width(screen.area)) +
                             size_t(x - screen.area.left)] &
               0xFFFFFF;
    };
    EXPECT_EQ(at(501, 401), 0x204060u);
    EXPECT_EQ(at(525, 410), 0x00FF00u);

    EXPECT_EQ(window->dispatch(0x0014, 0, 0), 1);   // WM_ERASEBKGND: nothing to erase
    owner.messages.clear();
    EXPECT_EQ(window->dispatch(0x0111, 7, 0), 0);   // a menu command goes to the owner
    EXPECT_EQ(owner.messages, (std::vector<uint32_t>{0x0111}));
    EXPECT_EQ(window->dispatch(gui::wm_rbuttondown, 0, 0), 0);   // a job for the owner's thread
    gui::msg m;
    ASSERT_TRUE(gui::peek_message_w(&m, owner.hwnd, 0, 0, gui::pm_noremove));
    EXPECT_EQ(m.message, cl::window_job_message);
    pump();
    // Minimised means hidden, as the user asked.
    window->dispatch(gui::wm_size, 1, 0);
    pump();
    EXPECT_FALSE(window->visible);
    window.reset();
    owner.destroy_window();
}

TEST_F(skin_windows, an_icon_skin_paints_the_notification_icon)
{
    write("small.bmp", bmp24(solid(16, 16, 0xFF204060)));
    write("skin.ini", "[All]\nVersion=tumoskin v1.0\nName=Icon\nBackground=small.bmp\nicon=1\n"
                      "[disp_a]\nvalue=open\nmethod=text\nrect=4,4,8,8\n");
    owner_window owner;
    owner.create_window(0, nullptr, nullptr, nullptr, u"owner", gui::ws_popup, 0, nullptr, nullptr, nullptr);
    auto helper = std::make_unique<test_helper>(&host);
    helper->owner = &owner;
    window = std::make_unique<skin::skin_window>(u"icon", std::move(helper));
    window->error_boxes = false;
    window->create(u"C:\\skins\\test\\skin.ini");
    ASSERT_TRUE(window->icon_key);
    ASSERT_TRUE(window->create_screen_window());
    window->init_taskbar_icon();
    ASSERT_TRUE(window->icon_mode);
    window->background.pixels[0] = 0x80404040u;
    window->show(gui::sw_show, false);
    pump();
    // The whole window is composed and turned into straight alpha for
    // the icon.
    EXPECT_EQ(window->composition.pixels[0], 0x807F7F7Fu);
    EXPECT_EQ(window->composition.pixels[5 * 16 + 5], 0xFF00FF00u);
    const std::vector<gui::notify_icon_record> icons = gui::headless_notify_icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_NE(icons[0].icon, nullptr);
    window.reset();
    pump();
    owner.destroy_window();
}

// The same with the passive timers running on a fake clock.
class skin_window_timers : public skin_windows {
protected:
    skin_window_timers() { cl::timer_threads_start(nullptr, nullptr); }
    ~skin_window_timers() override
    {
        window.reset();
        cl::timer_threads_stop();
    }
    size_t pictures()
    {
        std::lock_guard<std::mutex> guard(remote_host().lock);
        return remote_host().pictures.size();
    }

    nt::fake_clock clock;
};

// A remote window paints only when its host asks, through the limiter:
// with a display key mapped and nobody asking, time passes without a
// paint; an invalidation (the host's answer to a key request, or an
// element's own) repaints on the "fast" timer, at most once per interval,
// and takes the pending key.
TEST_F(skin_window_timers, remote_repaints_come_from_the_limiter_only_when_asked)
{
    load("[disp_area]\nmethod=activearea\nrect=20,5,30,8\nmouse=1\n", true, nullptr, "display_key1=disp_area\n");
    EXPECT_EQ(window->throttle.min_interval, 100u);
    auto pass = [&](int steps) {
        for (int i = 0; i < steps; ++i) {
            clock.advance_ms(120);
            cl::slow_timer.shutdown(0);   // the jobs due now have run
            cl::fast_timer.shutdown(0);
        }
    };
    pass(50);
    EXPECT_EQ(pictures(), 0u);

    // Invalidations paint through the limiter on the "fast" timer, at most
    // once per interval: the first at once (the job may run before the
    // second comes), the second deferred to the next interval.
    element(0).invalidate_rect();
    element(0).invalidate_rect();
    pass(2);
    const size_t painted = pictures();
    EXPECT_GE(painted, 1u);
    EXPECT_LE(painted, 2u);

    // A pending key waits for the host to ask for a paint.
    {
        std::lock_guard<std::mutex> guard(remote_host().lock);
        remote_host().keydowns.insert(1);
    }
    pass(50);
    EXPECT_EQ(pictures(), painted);
    EXPECT_EQ(element(0).mice.size(), 0u);
    window->invalidate_area(skin::rect{0, 0, window->width, window->height});
    for (int i = 0; i < 50 && element(0).mice.size() < 2; ++i) pass(1);
    EXPECT_GT(pictures(), painted);
    EXPECT_EQ(element(0).mice.size(), 2u);   // the key pressed the area
}

TEST_F(skin_window_timers, no_repaint_while_destroying)
{
    load("[disp_area]\nmethod=activearea\nrect=20,5,30,8\nmouse=1\n", true);
    window->destroying = true;
    element(0).invalidate_rect();
    EXPECT_EQ(window->invalidate_job.load(), nullptr);
}

}  // namespace skin_window_test
