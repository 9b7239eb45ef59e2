// active_test.cpp: the active area (hit regions, states by the mouse,
// clicks, cross-fades and their reversal, the point a display key presses), activate, fader and delta
// elements, and a skin with a bar, a strip and an active area on the
// headless screen, clicked.
#include <gtest/gtest.h>

#include <cstring>

#include "dll/skin/disp_active.h"
#include "dll/skin/disp_frame.h"
#include "dll/skin/skin_window.h"
#include "dll/skin/tests/remote_host_hooks.h"
#include "dll/skin/tests/skin_fixture.h"
#include "dll/skin/tests/test_element.h"
#include "platform/gui/headless.h"
#include "platform/gui/window_system.h"

namespace active_test {

using namespace skin_test;

const std::string head = "[All]\nVersion=tumoskin v1.0\nName=Active\nBackground=bg.bmp\n";

// Makes the counting area and, for "text", the test element; the library
// makes the rest.
class area_helper : public skin::tu_skin_helper {
public:
    area_helper() : tu_skin_helper(nullptr) { refresh_period = 250; }
    std::unique_ptr<skin::disp_element> make_element(std::u16string_view method, skin::skin_window&) override
    {
        if (method == u"activearea") return std::make_unique<counting_area>();
        if (method == u"text") return std::make_unique<test_element>();
        return nullptr;
    }
};

class active : public skin_fixture {
protected:
    active()
    {
        gui::headless_reset();
        write("bg.bmp", bmp24(solid(100, 40, 0xFF204060)));
        // Three 10 × 10 state frames: normal red, pressed green, hover blue
        // with only its left half opaque.
        picture states = solid(10, 30, 0xFFFF0000);
        for (int32_t y = 10; y < 20; ++y)
            for (int32_t x = 0; x < 10; ++x) states.at(x, y) = 0xFF00FF00;
        for (int32_t y = 20; y < 30; ++y)
            for (int32_t x = 0; x < 10; ++x) states.at(x, y) = x < 5 ? 0xFF0000FF : 0;
        write("states.bmp", bmp32(states, false));
    }
    ~active() override
    {
        window.reset();
        pump();
    }
    void load(const std::string& sections)
    {
        write("skin.ini", head + sections);
        window = std::make_unique<skin::skin_window>(u"w", std::make_unique<area_helper>());
        window->error_boxes = false;
        window->create(u"C:\\skins\\test\\skin.ini");
    }
    template <typename T> T& element(const std::u16string& section)
    {
        skin::value_binding* b = window->find_element(section);
        if (!b) throw std::runtime_error("element not loaded");
        return dynamic_cast<T&>(*b->element);
    }
    static void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
            gui::translate_message(&m);
            gui::dispatch_message_w(&m);
        }
    }

    std::unique_ptr<skin::skin_window> window;
};

TEST_F(active, regions_and_states_by_the_mouse)
{
    load("[disp_a]\nmethod=activearea\nrect=10,10,20,20\nbitmap=states.bmp\n"
         "[disp_rect]\nmethod=activearea\nrect=40,10,50,20\nbitmap=states.bmp\nregions=0\n"
         "[disp_bare]\nmethod=activearea\nrect=60,10,70,20\n");
    auto& a = element<counting_area>(u"disp_a");
    EXPECT_EQ(a.frames, 3);
    ASSERT_NE(a.hover_region, nullptr);
    EXPECT_EQ(a.normal_region, nullptr);
    // The hover frame's transparent right half misses in every state.
    EXPECT_FALSE(a.on_mouse(17, 15, skin::mouse_down));
    EXPECT_EQ(a.state, skin::area_normal);
    EXPECT_TRUE(a.on_mouse(12, 15, skin::mouse_move));
    EXPECT_EQ(a.state, skin::area_hover);
    EXPECT_TRUE(a.on_mouse(12, 15, skin::mouse_down));
    EXPECT_EQ(a.state, skin::area_pressed);
    EXPECT_TRUE(a.on_mouse(12, 15, skin::mouse_move));   // a move keeps it pressed
    EXPECT_EQ(a.state, skin::area_pressed);
    EXPECT_TRUE(a.on_mouse(12, 15, skin::mouse_click));
    EXPECT_EQ(a.clicks, 1);
    EXPECT_EQ(a.state, skin::area_hover);
    EXPECT_FALSE(a.on_mouse(-1, -1, skin::mouse_move));
    EXPECT_EQ(a.state, skin::area_normal);
    // A latched area stays latched outside and is not clicked inside.
    a.set_state(skin::area_latched);
    EXPECT_FALSE(a.on_mouse(-1, -1, skin::mouse_move));
    EXPECT_EQ(a.state, skin::area_latched);
    EXPECT_TRUE(a.on_mouse(12, 15, skin::mouse_click));
    EXPECT_EQ(a.clicks, 1);
    EXPECT_EQ(a.state, skin::area_hover);

    // Without regions, and without a bitmap, the rect decides.
    EXPECT_TRUE(element<counting_area>(u"disp_rect").on_mouse(47, 15, skin::mouse_down));
    EXPECT_TRUE(element<counting_area>(u"disp_bare").on_mouse(69, 19, skin::mouse_down));
    EXPECT_FALSE(element<counting_area>(u"disp_bare").on_mouse(70, 19, skin::mouse_down));
    // Off, it answers nothing.
    a.toggle();
    EXPECT_FALSE(a.on_mouse(12, 15, skin::mouse_down));
}

// A display key presses its area where the area answers: a round button
// leaves the rect's corner transparent, and a press there missed.
TEST_F(active, a_display_key_presses_where_the_area_answers)
{
    // Three 10 x 10 frames: normal opaque in rows 5 to 9 only, pressed
    // whole, hover opaque in columns 0 to 4 only.
    picture shapes = solid(10, 30, 0);
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 10; ++x)
            if ((y < 10 && y >= 5) || (y >= 10 && y < 20) || (y >= 20 && x < 5)) shapes.at(x, y) = 0xFFFF0000;
    write("shapes.bmp", bmp32(shapes, false));
    // A ring of 11 x 11: transparent centre and corners.
    picture ring = solid(11, 11, 0);
    for (int32_t y = 0; y < 11; ++y)
        for (int32_t x = 0; x < 11; ++x) {
            const int32_t d = (x - 5) * (x - 5) + (y - 5) * (y - 5);
            if (d > 9 && d <= 25) ring.at(x, y) = 0xFF00FF00;
        }
    write("ring.bmp", bmp32(ring, false));
    struct row {
        std::string keys;
        int32_t x, y;   // the press, in window pixels
    };
    const row rows[] = {
            {"rect=10,10,20,20\nbitmap=states.bmp\n", 10, 10},            // hover frame's left half only
            {"rect=10,10,20,20\nbitmap=states.bmp\nregions=0\n", 15, 15},  // the rect decides
            {"rect=10,10,20,20\n", 15, 15},                                // no picture
            {"rect=10,10,20,20\nbitmap=shapes.bmp\n", 10, 10},            // hover decides both
            {"rect=10,10,20,20\nbitmap=shapes.bmp\nregions=2\n", 10, 15},  // normal and hover share
            {"rect=30,10,41,21\nbitmap=ring.bmp\n", 35, 10},              // the ring's top
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.keys);
        remote_host().clear();
        write("skin.ini", head + "display_key1=disp_a\n[disp_a]\nmethod=activearea\n" + r.keys);
        window = std::make_unique<skin::skin_window>(u"w", std::make_unique<area_helper>());
        window->error_boxes = false;
        window->remote = true;
        window->create(u"C:\\skins\\test\\skin.ini");
        auto& a = element<counting_area>(u"disp_a");
        int32_t x = -1, y = -1;
        a.press_point(x, y);
        EXPECT_EQ(x, r.x);
        EXPECT_EQ(y, r.y);
        {
            std::lock_guard<std::mutex> guard(remote_host().lock);
            remote_host().keydowns.insert(1);
        }
        {
            cl::mutex_auto guard(&window->throttle.lock);
            window->paint();
        }
        EXPECT_EQ(a.state, skin::area_pressed);
        {
            std::lock_guard<std::mutex> guard(remote_host().lock);
            remote_host().keyups.insert(1);
        }
        {
            cl::mutex_auto guard(&window->throttle.lock);
            window->paint();
        }
        EXPECT_EQ(a.clicks, 1);
    }
}

TEST_F(active, cross_fades_rise_and_reverse)
{
    load("[disp_fade]\nmethod=activearea\nrect=10,10,20,20\nbitmap=states.bmp\nblend_in=55\nblend_time=100\n"
         "[disp_still]\nmethod=activearea\nrect=30,10,40,20\nbitmap=states.bmp\nalpha_val=200\nblend_in=200\n"
         "blend_time=100\n"
         "[disp_bad_in]\nmethod=activearea\nrect=30,10,40,20\nblend_in=256\n"
         "[disp_bad_out]\nmethod=activearea\nrect=30,10,40,20\nblend_out=-1\n"
         "[disp_gone]\nmethod=activearea\nrect=30,10,40,20\nbitmap=gone.bmp\n");
    EXPECT_EQ(element<counting_area>(u"disp_still").blend_time, 0);
    EXPECT_EQ(cause("disp_bad_in"), "blend_in not in range [0-255]");
    EXPECT_EQ(cause("disp_bad_out"), "blend_out not in range [0-255]");
    EXPECT_EQ(cause("disp_gone"), "Unable to load bitmap for active area");

    auto& a = element<counting_area>(u"disp_fade");
    a.on_mouse(12, 15, skin::mouse_move);   // normal → hover fades in
    ASSERT_TRUE(a.fading);
    EXPECT_EQ(a.incoming_alpha, 55);
    EXPECT_EQ(a.outgoing_alpha, 255);
    EXPECT_EQ(a.alpha_step, 50);   // (255 − 55) ÷ (100 ÷ 25)
    a.fade_tick();
    a.fade_tick();
    EXPECT_EQ(a.incoming_alpha, 155);
    EXPECT_EQ(a.outgoing_alpha, 155);
    a.fade_tick();
    EXPECT_EQ(a.incoming_alpha, 205);
    EXPECT_EQ(a.outgoing_alpha, 105);
    // Leaving halfway: the normal frame comes back from where it stood.
    a.on_mouse(-1, -1, skin::mouse_move);
    EXPECT_EQ(a.state, skin::area_normal);
    EXPECT_EQ(a.incoming_alpha, 105);
    EXPECT_EQ(a.outgoing_alpha, 205);
    a.fade_tick();
    a.fade_tick();
    EXPECT_TRUE(a.fading);
    a.fade_tick();   // 255 reached: the fade ends
    EXPECT_FALSE(a.fading);

    // While fading, the old frame shows under the new one at their alphas.
    a.on_mouse(12, 15, skin::mouse_move);
    window->compose(window->composition, skin::rect{0, 0, 100, 40}, false);
    const uint32_t blended = window->composition.pixels[15 * 100 + 12];
    EXPECT_NE(blended, 0xFF0000FFu);
    EXPECT_NE(blended, 0xFFFF0000u);
    EXPECT_NE(blended & 0xFF, 0u);          // some blue
    EXPECT_NE(blended >> 16 & 0xFF, 0u);    // some red
}

TEST_F(active, the_end_of_a_fade_offers_the_pointer_again)
{
    load("[disp_over]\nmethod=activearea\nrect=10,10,20,20\nbitmap=states.bmp\nblend_time=25\n"
         "mouse_over_action=1\n"
         "[disp_move]\nmethod=activearea\nrect=30,10,40,20\nbitmap=states.bmp\nblend_time=25\n");
    ASSERT_TRUE(window->create_screen_window());
    window->move_to(400, 300);
    auto& over = element<counting_area>(u"disp_over");
    auto& move = element<counting_area>(u"disp_move");
    // The pointer stays inside the area while the hover fade runs: its end
    // clicks the area with mouse_over_action, else it is a move.
    window->hover_tracking = true;
    gui::headless_mouse_move(412, 312);
    over.on_mouse(12, 12, skin::mouse_move);
    ASSERT_TRUE(over.fading);
    over.fade_tick();
    EXPECT_FALSE(over.fading);
    EXPECT_EQ(over.clicks, 1);
    EXPECT_EQ(over.state, skin::area_hover);

    gui::headless_mouse_move(432, 312);
    move.on_mouse(32, 12, skin::mouse_move);
    move.fade_tick();
    EXPECT_EQ(move.clicks, 0);
    EXPECT_EQ(move.state, skin::area_hover);

    // Not tracking the pointer, the end of the fade counts it outside.
    move.on_mouse(-1, -1, skin::mouse_move);
    window->hover_tracking = false;
    move.fade_tick();
    EXPECT_FALSE(move.fading);
    EXPECT_EQ(move.state, skin::area_normal);

    // Off screen the end of a fade only repaints.
    window->off_screen = true;
    over.on_mouse(-1, -1, skin::mouse_move);
    over.on_mouse(12, 12, skin::mouse_move);
    over.fade_tick();
    EXPECT_EQ(over.clicks, 1);
    window->off_screen = false;
}

TEST_F(active, activate_switches_its_targets)
{
    load("[disp_t1]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
         "[disp_t2]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
         "[disp_act]\nvalue=open\nmethod=activate\nmin=1\nmax=1\ntarget= disp_t1 , DISP_T2 \n"
         "[disp_catch]\nvalue=open\nmethod=activate\nmin=5\nmax=6\ncatch_mouse=1\n"
         "[disp_inverted]\nvalue=open\nmethod=activate\nmin=2\nmax=1\ntarget=disp_t1\n"
         "[disp_none]\nvalue=open\nmethod=activate\n");
    EXPECT_EQ(cause("disp_inverted"), "min > max");
    EXPECT_EQ(cause("disp_none"), "Missing target to activate");
    auto& act = element<skin::disp_activate>(u"disp_act");
    auto& t1 = element<test_element>(u"disp_t1");
    auto& t2 = element<test_element>(u"disp_t2");
    t1.on = t2.on = false;
    act.set_value(1);
    EXPECT_TRUE(t1.on);
    EXPECT_TRUE(t2.on);
    t1.on = false;
    act.set_value(1);   // the same value acts once
    EXPECT_FALSE(t1.on);
    act.set_value(0);
    EXPECT_FALSE(t2.on);
    t2.on = true;
    act.set_value(2);
    EXPECT_FALSE(t2.on);

    // An inactive catching element hides what lies below from the mouse.
    auto& catcher = element<skin::disp_activate>(u"disp_catch");
    EXPECT_TRUE(catcher.blocks_mouse());
    catcher.set_value(5);
    EXPECT_FALSE(catcher.blocks_mouse());
}

TEST_F(active, fader_moves_alpha_per_pass)
{
    load("[disp_t]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
         "[disp_u]\nvalue=open\nmethod=text\nrect=0,0,1,1\n"
         "[disp_f]\nvalue=open\nmethod=fader\nmax=100\nstart_alpha=0\ntarget=disp_t\n"
         "[disp_i]\nvalue=open\nmethod=fader\nmax=100\nstart_alpha=0\ntarget=disp_u\ninvert=1\n"
         "[disp_e1]\nvalue=open\nmethod=fader\nmin=1\nmax=0\ntarget=disp_t\n"
         "[disp_e2]\nvalue=open\nmethod=fader\nmin_alpha=256\ntarget=disp_t\n"
         "[disp_e3]\nvalue=open\nmethod=fader\nmax_alpha=-1\ntarget=disp_t\n"
         "[disp_e4]\nvalue=open\nmethod=fader\nmin_alpha=9\nmax_alpha=8\ntarget=disp_t\n"
         "[disp_e5]\nvalue=open\nmethod=fader\n");
    EXPECT_EQ(cause("disp_e1"), "max must be >= min");
    EXPECT_EQ(cause("disp_e2"), "min_alpha must be within [0..255]");
    EXPECT_EQ(cause("disp_e3"), "max_alpha must be within [0..255]");
    EXPECT_EQ(cause("disp_e4"), "max_alpha must be >= min_alpha");
    EXPECT_EQ(cause("disp_e5"), "missing target");
    auto& f = element<skin::disp_fader>(u"disp_f");
    auto& i = element<skin::disp_fader>(u"disp_i");
    EXPECT_EQ(f.alpha_step, 63);   // 255 ÷ (1000 ms ÷ 250 ms)
    std::vector<int32_t> seen, inverted;
    for (int pass = 0; pass < 6; ++pass) {
        f.set_value(100);
        i.set_value(100);
        seen.push_back(element<test_element>(u"disp_t").params.alpha);
        inverted.push_back(element<test_element>(u"disp_u").params.alpha);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{63, 126, 189, 252, 255, 255}));
    EXPECT_EQ(inverted, (std::vector<int32_t>{192, 129, 66, 3, 0, 0}));
    f.set_value(50);   // back toward 127
    EXPECT_EQ(element<test_element>(u"disp_t").params.alpha, 192);
}

TEST_F(active, delta_passes_the_change_of_its_samples)
{
    load("[disp_d]\nvalue=open\nmethod=delta\nupdatetime=1000\ndisp=inner\n"
         "[inner]\nmethod=text\nrect=0,0,1,1\n"
         "[disp_inv]\nvalue=open\nmethod=delta\nupdatetime=1000\ndisp=inner\ninvert=1\n"
         "[disp_missing]\nvalue=open\nmethod=delta\n"
         "[disp_loop]\nvalue=open\nmethod=delta\ndisp=disp_loop\n");
    EXPECT_EQ(cause("disp_missing"), "need disp section for DELTA method");
    EXPECT_NE(cause("disp_loop"), "");
    auto& d = element<skin::disp_delta>(u"disp_d");
    auto& inv = element<skin::disp_delta>(u"disp_inv");
    std::vector<int32_t> passed, passed_inverted;
    for (uint32_t n = 1; n <= 3; ++n) {
        skin::update_tick = n * 1000;
        d.set_value(int32_t(n * 10));
        inv.set_value(int32_t(n * 10));
        passed.push_back(static_cast<test_element&>(*d.inner).value);
        passed_inverted.push_back(static_cast<test_element&>(*inv.inner).value);
    }
    EXPECT_EQ(passed, (std::vector<int32_t>{0, 10, 10}));
    EXPECT_EQ(passed_inverted, (std::vector<int32_t>{0, -10, -10}));
    // On state and toggling are the inner element's.
    EXPECT_FALSE(d.toggle());
    EXPECT_FALSE(d.inner->on);
}

TEST_F(active, a_skin_on_the_headless_screen_clicked)
{
    picture strip = solid(40, 10, 0);
    for (int32_t f = 0; f < 4; ++f)
        for (int32_t x = 0; x < 10; ++x) strip.at(f * 10 + x, 4) = 0xFFFFFF00;
    write("strip.bmp", bmp32(strip, false));
    load("[disp_bar]\nvalue=open\nmethod=animation\nrect=0,0,50,5\nbar_color=255,255,255\nbar_direction=3\nmax=49\n"
         "[disp_strip]\nvalue=open\nmethod=animation\nrect=60,0,70,10\nbitmap=strip.bmp\nmax=3\nframes=4\n"
         "[disp_area]\nmethod=activearea\nrect=10,20,20,30\nbitmap=states.bmp\n");
    ASSERT_EQ(window->bindings.size(), 3u) << trace;
    element<skin::disp_animation>(u"disp_bar").set_value(20);
    element<skin::disp_animation>(u"disp_strip").set_value(2);
    ASSERT_TRUE(window->create_screen_window());
    window->move_to(300, 200);
    window->show(gui::sw_show, false);
    pump();
    auto screen_at = [](int32_t x, int32_t y) {
        const gui::screen_image screen = gui::headless_screen_image();
        return screen.pixels[size_t(y - screen.area.top) * size_t(gui::rect_width(screen.area)) +
                             size_t(x - screen.area.left)] &
               0xFFFFFF;
    };
    EXPECT_EQ(screen_at(300 + 19, 202), 0xFFFFFFu);   // the bar, 20 pixels
    EXPECT_EQ(screen_at(300 + 20, 202), 0x204060u);
    EXPECT_EQ(screen_at(365, 204), 0xFFFF00u);        // the strip's frame
    EXPECT_EQ(screen_at(312, 225), 0xFF0000u);        // the area, normal

    gui::headless_mouse_move(312, 225);
    pump();
    EXPECT_EQ(screen_at(312, 225), 0x0000FFu);        // hover
    gui::headless_mouse_button(0, true);
    pump();
    EXPECT_EQ(screen_at(312, 225), 0x00FF00u);        // pressed
    gui::headless_mouse_button(0, false);
    pump();
    EXPECT_EQ(screen_at(312, 225), 0x0000FFu);        // clicked: hover again
    EXPECT_EQ(element<counting_area>(u"disp_area").clicks, 1);
}

}  // namespace active_test
