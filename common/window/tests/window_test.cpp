// window_test.cpp: the library window on the headless screen: shared and
// private classes, hooks, named messages, dragging with Esc, clicks, hover,
// the end of the session, jobs from other threads, topmost requests and the
// repaint throttle.
#include "common/window/window.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/digest/png.h"
#include "common/window/tests/window_fixture.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/shell_notify.h"
#include "platform/win32/sync/win_error.h"

namespace {

using window_test::recording_window;
using mouse_event = recording_window::mouse_event;

class library_window : public window_test::fixture {};

// The atom identifies the registered class, so equal atoms mean a shared class. It is read through
// the window, which must still exist.
gui::atom atom_of(const cl::window& w) { return gui::atom(gui::get_class_long_ptr_w(w.hwnd, gui::gcw_atom)); }

TEST_F(library_window, windows_of_one_style_share_a_class_until_the_last_goes)
{
    // Held by pointer so that each can be destroyed in the middle of the case, while the other
    // windows live on.
    auto a = std::make_unique<recording_window>();
    auto b = std::make_unique<recording_window>();
    recording_window other_style, named, after_named;
    make(*a, {0, 0, 10, 10});
    make(*b, {0, 0, 10, 10});
    make(other_style, {0, 0, 10, 10}, nullptr, gui::cs_dblclks);
    make(named, {0, 0, 10, 10}, nullptr, 0, u"caller's class");
    make(after_named, {0, 0, 10, 10}, nullptr, 0);
    const gui::atom shared = atom_of(*a);
    EXPECT_EQ(atom_of(*b), shared);
    EXPECT_NE(atom_of(other_style), shared);
    EXPECT_EQ(atom_of(after_named), shared) << "the named class is never lent";
    recording_window uses_name_style;
    make(uses_name_style, {0, 0, 10, 10}, nullptr, 0);
    EXPECT_NE(atom_of(uses_name_style), atom_of(named));
    // Six windows exist here, counting the one with the caller's class. Four go below, which
    // leaves other_style and named for the last check.
    EXPECT_EQ(cl::window_count(), 6u);

    a.reset();
    EXPECT_EQ(atom_of(*b), shared) << "the class survives the first destroy";
    after_named.destroy_window();
    uses_name_style.destroy_window();
    b.reset();
    // The class must already be gone, so unregistering it by its atom has to fail. The atom was
    // saved earlier because no window is left to ask for it.
    EXPECT_FALSE(gui::unregister_class_w(gui::make_int_atom(shared), nullptr));
    EXPECT_EQ(win::get_last_error(), gui::error_class_does_not_exist) << "unregistered with the last window";
    EXPECT_EQ(cl::window_count(), 2u);
}

TEST_F(library_window, generated_class_names_stay_unique_after_destroys)
{
    // With the number of live windows in the name, the third class would
    // take the name of the second while it is still registered.
    recording_window first, second, third;
    make(first, {0, 0, 10, 10}, nullptr, 0);
    make(second, {0, 0, 10, 10}, nullptr, gui::cs_hredraw);
    // This was the only window of its style, so its class goes with it while the class of second
    // stays registered. The third style then forces a new class and a new name.
    first.destroy_window();
    third.create_window(gui::cs_vredraw, nullptr, nullptr, nullptr, u"test", gui::ws_popup, 0, nullptr, nullptr,
                        nullptr);
    EXPECT_NE(third.hwnd, nullptr);
    EXPECT_NE(atom_of(third), atom_of(second));
}

// The first use of a name takes the next number from 2049 up, and later uses find it again. This
// works before the window is created. Since "b" is 2050 in one window and 2049 in the other, a
// number is good only for messages to the window that gave it.
TEST_F(library_window, named_messages_keep_their_numbers)
{
    recording_window w;
    EXPECT_EQ(w.private_message_id("a"), 2049);
    EXPECT_EQ(w.private_message_id("b"), 2050);
    EXPECT_EQ(w.private_message_id("a"), 2049);
    recording_window other;
    EXPECT_EQ(other.private_message_id("b"), 2049) << "numbers belong to the window object";
}

// Returns 77 whether or not it consumes the message, so a case can see that the answer counts only
// when handled is set.
struct counting_hook : cl::msg_hook {
    explicit counting_hook(bool consume) : consume(consume) {}
    gui::lresult handle(uint32_t, gui::wparam, gui::lparam, bool& handled) override
    {
        ++asked;
        handled = consume;
        return 77;
    }
    bool consume;
    int asked = 0;
};

// Hooks on one message are asked in the order they were added, and the first to set handled ends
// the round. That is why second is not asked at first, and why asked reads 2 and 1 after the next
// message.
TEST_F(library_window, the_second_hook_is_asked_only_when_the_first_leaves_the_message)
{
    recording_window w;
    make(w, {0, 0, 10, 10});
    counting_hook first(true), second(true);
    w.add_msg_hook(&first, 0x5000);
    w.add_msg_hook(&second, 0x5000);
    EXPECT_EQ(first.owner, &w);
    EXPECT_EQ(gui::send_message_w(w.hwnd, 0x5000, 0, 0), 77);
    EXPECT_EQ(first.asked, 1);
    EXPECT_EQ(second.asked, 0);
    first.consume = false;
    EXPECT_EQ(gui::send_message_w(w.hwnd, 0x5000, 0, 0), 77);
    EXPECT_EQ(first.asked, 2);
    EXPECT_EQ(second.asked, 1);
    second.consume = false;
    // Both hooks still return 77, but neither sets handled, so their answers are dropped.
    EXPECT_EQ(gui::send_message_w(w.hwnd, 0x5000, 0, 0), 0) << "the window's own answer";
    w.remove_msg_hook(&first);
    EXPECT_EQ(first.owner, nullptr);
    EXPECT_EQ(w.hooks.size(), 1u);
    // Destroying the window clears owner in a hook that was never removed, so the hook is not left
    // pointing at a window that is gone.
    w.destroy_window();
    EXPECT_EQ(second.owner, nullptr) << "a destroyed window lets its hooks go";
}

// drag_state goes from 1 for a press to 2 for a drag, and back to 0 at the end. The limit applies
// to each axis alone: 3 and 3 is still a press, 4 and 0 is a drag.
TEST_F(library_window, a_drag_starts_beyond_three_pixels_and_esc_puts_the_window_back)
{
    recording_window w;
    make_shown(w, {100, 100, 200, 150});
    press_at(110, 110);
    gui::headless_mouse_move(113, 113);   // 3 pixels each way: still a press
    pump();
    EXPECT_EQ(w.drag_state, 1u);
    EXPECT_EQ(w.area.left, 100);
    gui::headless_mouse_move(114, 110);   // 4 pixels one way: a drag
    pump();
    EXPECT_EQ(w.drag_state, 2u);
    gui::rect r;
    gui::get_window_rect(w.hwnd, &r);
    // Once the limit is passed, the window moves by the whole distance from the press, 114 - 110 =
    // 4, and not just by what exceeds the limit.
    EXPECT_EQ(r.left, 104);
    EXPECT_EQ(r.top, 100);
    gui::headless_mouse_move(134, 130);
    pump();
    gui::get_window_rect(w.hwnd, &r);
    // The place is again measured from the press point: 100 + (134 - 110) = 124 and 100 + (130 -
    // 110) = 120.
    EXPECT_EQ(r.left, 124);
    EXPECT_EQ(r.top, 120) << "a 20-pixel drag moved the window by 20";
    // Esc must undo the whole drag: the window returns to where the press found it, and the
    // capture is given up so that other windows get the mouse again.
    gui::headless_key(gui::vk_escape, true);
    gui::headless_key(gui::vk_escape, false);
    pump();
    gui::get_window_rect(w.hwnd, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.top, 100);
    EXPECT_EQ(w.drag_state, 0u);
    EXPECT_EQ(gui::get_capture(), nullptr);
    // The button is still down after Esc. Its release arrives with drag_state 0 and must not be
    // taken for the end of a drag.
    gui::headless_mouse_button(0, false);
    pump();
    EXPECT_EQ(w.drag_ends.load(), 0) << "the cancelled drag ends without a drag end";
}

TEST_F(library_window, a_finished_drag_reports_its_end_and_no_click)
{
    recording_window w;
    make_shown(w, {100, 100, 200, 150});
    press_at(110, 110);
    gui::headless_mouse_move(130, 110);
    gui::headless_mouse_button(0, false);
    // Press, move and release are all made before this one pump, so the window goes through the
    // whole drag in a single run of the queue. It ends 130 - 110 = 20 pixels to the right, at 120.
    pump();
    EXPECT_EQ(w.drag_ends.load(), 1);
    EXPECT_EQ(w.area.left, 120);
}

// The window's answer to the press, kind 1, decides what the release means. True allows a drag,
// and the release then gives no event; false rules it out, and the release is reported as a click,
// kind 0.
TEST_F(library_window, a_press_that_may_drag_gives_no_click_and_one_that_may_not_does)
{
    struct row {
        bool press_answer;
        std::vector<mouse_event> events;
    };
    const row rows[] = {
        {true, {{5, 6, 1}}},
        {false, {{5, 6, 1}, {5, 6, 0}}},
    };
    for (const row& r : rows) {
        recording_window w;
        w.press_answer = r.press_answer;
        make_shown(w, {300, 300, 340, 340});
        // Puts the button up and forgets the events of showing the window, so the comparison below
        // sees the two sent messages alone.
        gui::headless_mouse_button(0, false);
        w.forget_mouse();
        // Straight to the press: no move reaches the window first.
        gui::send_message_w(w.hwnd, gui::wm_lbuttondown, gui::mk_lbutton, gui::make_lparam(5, 6));
        gui::send_message_w(w.hwnd, gui::wm_lbuttonup, 0, gui::make_lparam(5, 6));
        EXPECT_EQ(w.mouse_events(), r.events) << "press answer " << r.press_answer;
        EXPECT_EQ(w.drag_state, 0u);
    }
}

// The capture is what lets the window notice the cursor leaving: a move outside its area would
// otherwise go to another window. The first event is in window coordinates, 120 - 100 = 20 and 130
// - 100 = 30.
TEST_F(library_window, hovering_captures_the_mouse_and_leaving_reports_minus_one)
{
    recording_window w;
    make_shown(w, {100, 100, 150, 150});
    gui::headless_mouse_move(120, 130);
    pump();
    EXPECT_TRUE(w.hover_tracking);
    EXPECT_EQ(gui::get_capture(), w.hwnd);
    gui::headless_mouse_move(160, 130);   // outside, seen through the capture
    pump();
    EXPECT_FALSE(w.hover_tracking);
    EXPECT_EQ(gui::get_capture(), nullptr);
    const auto events = w.mouse_events();
    // Stops the case when fewer than two events came, because front and back of an empty vector
    // are undefined.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), mouse_event(20, 30, 2));
    EXPECT_EQ(events.back(), mouse_event(-1, -1, 2));
    EXPECT_TRUE(w.tooltip_active);
}

TEST_F(library_window, the_end_of_the_session_ends_only_a_window_without_owner)
{
    recording_window main_window, owned;
    make(main_window, {0, 0, 10, 10});
    make(owned, {0, 0, 10, 10}, &main_window);
    // wm_endsession carries 1 when the session really ends and 0 when the end was called off. An
    // owned window answers but does nothing, since its owner is the one to end the program.
    EXPECT_EQ(gui::send_message_w(owned.hwnd, gui::wm_endsession, 1, gui::endsession_closeapp), 0);
    EXPECT_EQ(owned.destroys.load(), 0);
    gui::msg m;
    EXPECT_FALSE(gui::peek_message_w(&m, nullptr, gui::wm_quit, gui::wm_quit, gui::pm_noremove));
    EXPECT_EQ(gui::send_message_w(main_window.hwnd, gui::wm_endsession, 0, gui::endsession_closeapp), 0);
    EXPECT_EQ(main_window.destroys.load(), 0) << "the session goes on";
    EXPECT_EQ(gui::send_message_w(main_window.hwnd, gui::wm_endsession, 1, gui::endsession_closeapp), 0);
    EXPECT_EQ(main_window.destroys.load(), 1);
    // get_message_w returns 0 for the quit message and takes it from the queue, so the second 0
    // below needs a quit of its own, posted by the query.
    EXPECT_EQ(gui::get_message_w(&m, nullptr, 0, 0), 0) << "the loop is told to end";
    EXPECT_EQ(gui::send_message_w(main_window.hwnd, gui::wm_queryendsession, 0, gui::endsession_closeapp), 1);
    EXPECT_EQ(gui::get_message_w(&m, nullptr, 0, 0), 0);
}

TEST_F(library_window, a_job_from_another_thread_runs_on_the_window_thread_and_is_freed)
{
    recording_window w;
    make(w, {0, 0, 10, 10});
    // The use count shows whether a job still exists: one reference is held here, and a second by
    // the queued job's capture.
    auto token = std::make_shared<int>(0);
    uint32_t ran_on = 0;
    std::thread other([&] {
        w.post_job([token, &ran_on] { ran_on = gui::get_current_thread_id(); });
    });
    other.join();
    EXPECT_EQ(token.use_count(), 2) << "waiting in the queue";
    pump();
    // This thread made the window, so the job must run here although another thread posted it.
    EXPECT_EQ(ran_on, gui::get_current_thread_id());
    EXPECT_EQ(token.use_count(), 1) << "run and freed";
    // Jobs still queued when the window goes are freed with it, and jobs
    // for a window that is gone are dropped.
    w.post_job([token] {});
    w.destroy_window();
    EXPECT_EQ(token.use_count(), 1);
    // The window is gone, so the job must be dropped at once and not queued, or its capture would
    // never be freed. The topmost request goes the same way, and the queue stays empty.
    w.post_job([token] {});
    w.set_topmost(true);
    EXPECT_EQ(token.use_count(), 1);
    gui::msg m;
    EXPECT_FALSE(gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_noremove));
    // A window that goes after the thread's loop was told to end (its last
    // references dropped by a job or a shutdown step) frees its jobs and
    // leaves the quit for the loop.
    recording_window late;
    make(late, {0, 0, 10, 10});
    late.post_job([token] {});
    gui::post_quit_message(3);
    // The destroy has to clear its jobs from a queue that already holds a quit request. It may not
    // swallow that request: the loop still gets it, with exit code 3.
    late.destroy_window();
    EXPECT_EQ(token.use_count(), 1);
    ASSERT_EQ(gui::get_message_w(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.w, 3u);
    EXPECT_FALSE(gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_noremove));
}

// Requests from another thread only queue work, so nothing is visible before pump. The windows
// overlap from 20 to 50 in both directions; the point 30, 30 lies in both and tells which is on
// top.
TEST_F(library_window, show_and_topmost_requests_run_on_the_window_thread)
{
    recording_window w, keeper;
    make(w, {0, 0, 50, 50});
    make(keeper, {20, 20, 70, 70});
    std::thread other([&] {
        w.show(gui::sw_show, true);
        keeper.show(gui::sw_shownoactivate, false);
        keeper.set_topmost(true);
    });
    other.join();
    EXPECT_FALSE(gui::is_window_visible(w.hwnd));
    EXPECT_FALSE(w.is_visible());
    pump();
    EXPECT_TRUE(gui::is_window_visible(w.hwnd));
    EXPECT_TRUE(w.is_visible());
    // The second argument of show asks for activation. Only w passed true, so it holds the
    // foreground although keeper was shown after it.
    EXPECT_EQ(gui::get_foreground_window(), w.hwnd);
    EXPECT_EQ(gui::window_from_point({30, 30}), keeper.hwnd);
    // Clearing topmost on one window keeps the other topmost ones above.
    w.set_topmost(true);
    pump();
    // Among topmost windows the one set last lies above, so w covers keeper until its own topmost
    // state is cleared.
    EXPECT_EQ(gui::window_from_point({30, 30}), w.hwnd);
    w.set_topmost(false);
    pump();
    EXPECT_EQ(gui::window_from_point({30, 30}), keeper.hwnd);
    w.show(0, false);
    pump();
    EXPECT_FALSE(gui::is_window_visible(w.hwnd));
    EXPECT_FALSE(w.is_visible());
}

TEST_F(library_window, an_off_screen_window_repaints_without_a_message_loop)
{
    recording_window w;
    make(w, {0, 0, 30, 30});
    w.off_screen = true;
    // The throttle calls paint directly, so a repaint needs no message and no loop.
    w.throttle.function = [&w] { w.paint(); };
    w.throttle.min_interval = 100;
    w.show(gui::sw_show, false);
    EXPECT_EQ(w.paints.load(), 1) << "painted at once, on the caller's thread";
    EXPECT_TRUE(w.is_visible());
    gui::msg m;
    EXPECT_FALSE(gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_noremove)) << "nothing left to pile up";
    EXPECT_FALSE(gui::is_window_visible(w.hwnd)) << "never on the desktop";
    // Within the interval the throttle defers once and drops the rest.
    w.invalidate_rect(nullptr, 0);
    w.invalidate_rect(nullptr, 0);
    // The first call within 100 ms sets up one deferred paint, and the second finds it pending and
    // adds nothing. The count therefore reaches 2 later, not 3.
    EXPECT_EQ(w.paints.load(), 1);
    EXPECT_TRUE(w.throttle.pending);
    clock.advance_ms(120);   // the clock moves in whole ticks of 15.625 ms
    cl::fast_timer.shutdown(0);   // the jobs due now have run
    EXPECT_EQ(w.paints.load(), 2);
    EXPECT_FALSE(w.throttle.pending);
    // A closed throttle drops its deferred paint and every later call.
    w.invalidate_rect(nullptr, 0);
    EXPECT_TRUE(w.throttle.pending);
    w.throttle.close();
    // An empty slot means that no timer job is left to call back, so the 500 ms that follow bring
    // no third paint.
    EXPECT_EQ(w.throttle.slot.load(), nullptr);
    w.invalidate_rect(nullptr, 0);
    clock.advance_ms(500);
    cl::fast_timer.shutdown(0);
    EXPECT_EQ(w.paints.load(), 2);
}

TEST_F(library_window, mouse_key_flags_follow_both_shift_and_ctrl_keys)
{
    struct row {
        uint32_t vk;
        uint32_t flags;
    };
    const row rows[] = {{gui::vk_lshift, gui::mk_shift},
                        {gui::vk_rshift, gui::mk_shift},
                        {gui::vk_lcontrol, gui::mk_control},
                        {gui::vk_rcontrol, gui::mk_control},
                        {'A', 0}};
    // Each key is released before the next row, so its flag cannot leak into that row. The letter
    // key shows that other keys add no flag.
    for (const row& r : rows) {
        gui::headless_key(r.vk, true);
        EXPECT_EQ(cl::mouse_key_flags(), r.flags) << r.vk;
        gui::headless_key(r.vk, false);
    }
    gui::headless_key(gui::vk_lshift, true);
    gui::headless_key(gui::vk_rcontrol, true);
    EXPECT_EQ(cl::mouse_key_flags(), gui::mk_shift | gui::mk_control);
    gui::headless_key(gui::vk_lshift, false);
    gui::headless_key(gui::vk_rcontrol, false);
    EXPECT_EQ(cl::mouse_key_flags(), 0u);
}

TEST_F(library_window, the_screen_image_is_written_as_png)
{
    // The taskbar takes the lowest 40 of 200 rows, so row 170 lies in it. The window covers x 10
    // to 29 and y 20 to 29, so x 15, y 25 shows the picture.
    gui::headless_set_screen({{0, 0, 320, 200}}, 40);
    recording_window w;
    make_shown(w, {10, 20, 30, 30});
    // The window shows a picture drawn onto it.
    void* bits = nullptr;
    gui::hbitmap section = gui::create_dib_section_32(20, 10, &bits);
    std::fill_n(static_cast<uint32_t*>(bits), 200, 0xFF3060C0u);
    gui::hdc mem = gui::create_compatible_dc(nullptr);
    gui::select_object(mem, section);
    gui::hdc on_window = gui::get_dc(w.hwnd);
    ASSERT_TRUE(gui::bit_blt(on_window, 0, 0, 20, 10, mem, 0, 0, gui::srccopy));
    gui::release_dc(w.hwnd, on_window);
    gui::delete_dc(mem);
    gui::delete_object(section);
    const gui::screen_image screen = gui::headless_screen_image();
    ASSERT_EQ(screen.pixels.size(), size_t(320 * 200));
    EXPECT_EQ(screen.pixels[size_t(25) * 320 + 15], 0xFF3060C0u);
    EXPECT_EQ(screen.pixels[size_t(170) * 320 + 15] & 0xFFFFFF, 0x202020u) << "the taskbar";
    std::string png;
    cl::png_writer writer;
    // The encoder hands its output over in pieces, and the callback appends them in order.
    ASSERT_TRUE(cl::png_encode_to(
        writer, [&png](const void* b, uint32_t n) { png.append(static_cast<const char*>(b), n); },
        screen.pixels.data(), 320, 200, false));
    // 33 bytes are the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13 and
    // checksum 4. The size must be above that before the slices below are read.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // Width and height are stored high byte first: 0x0140 is 320 and 0xc8 is 200. The length 8 is
    // given because the text would otherwise end at its first zero byte.
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\x01\x40\0\0\0\xc8", 8)) << "320 x 200";
}

TEST_F(library_window, menus_are_reported_and_an_own_cursor_is_put_back)
{
    recording_window w;
    make(w, {0, 0, 10, 10});
    gui::send_message_w(w.hwnd, gui::wm_initmenupopup, 0, 0);
    gui::send_message_w(w.hwnd, gui::wm_exitmenuloop, 0, 0);
    EXPECT_EQ(w.menus, (std::vector<bool>{true, false}));
    // A stock cursor is named by a small number passed in place of the name pointer, with no
    // module.
    auto stock = [](uint32_t id) {
        return gui::load_cursor_w(nullptr, reinterpret_cast<const char16_t*>(uintptr_t(id)));
    };
    const gui::hcursor arrow = stock(gui::idc_arrow), hand = stock(gui::idc_hand);
    gui::set_cursor(arrow);
    // set_cursor returns the cursor it replaces, here the arrow. With own_cursor set, destroying
    // the window has to put that one back, or the hand would outlive the window that asked for it.
    w.previous_cursor = gui::set_cursor(hand);
    w.own_cursor = hand;
    w.destroy_window();
    EXPECT_EQ(gui::get_cursor(), arrow);
    EXPECT_EQ(w.own_cursor, nullptr);
}

}  // namespace
