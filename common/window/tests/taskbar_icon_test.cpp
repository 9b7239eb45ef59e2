// taskbar_icon_test.cpp: the notification-area icon against the headless
// shell (shell calls, re-adding after a failure and after the shell
// restarts, the tip's limit) and the icon mode of a library window (its
// image from what it painted, the hit test against the taskbar's grid, the
// mouse events it feeds back and the hover check).
#include "common/window/taskbar_icon.h"

#include <gtest/gtest.h>

#include <string>

#include "common/sysinfo/os_info.h"
#include "common/window/tests/window_fixture.h"
#include "platform/gui/shell_notify.h"
#include "platform/gui/window_dc.h"

namespace {

using window_test::recording_window;
using mouse_event = recording_window::mouse_event;

// The plain icons in these cases are locals of the case, so they are gone before the fixture's
// destructor destroys the pictures their slots refer to.
class taskbar_icon : public window_test::fixture {
protected:
    taskbar_icon()
    {
        make(owner_window, {0, 0, 10, 10});
        gui::icon_image im;
        im.width = im.height = 16;
        // Two pictures of one colour each: 256 entries are the 16 × 16 pixels, and alpha 0xFF with
        // a mask of zeros leaves no pixel transparent.
        for (uint32_t colour : {0xFF112233u, 0xFF445566u}) {
            im.pixels.assign(256, colour);
            im.mask.assign(256, 0);
            pictures.push_back(gui::create_icon(im));
        }
    }
    ~taskbar_icon() override
    {
        for (gui::hicon p : pictures) gui::destroy_icon(p);
    }
    // Copies handles, not pictures, so several icons may share them and the fixture still destroys
    // each picture once. The loop ends at the smaller of the slot count and the two pictures: an
    // icon created with count 1 gets only pictures[0].
    void fill(cl::taskbar_icon& icon)
    {
        for (uint32_t i = 0; i < icon.count && i < pictures.size(); ++i) icon.images[i] = pictures[i];
    }
    std::vector<gui::hicon> pictures;
    recording_window owner_window;
};

TEST_F(taskbar_icon, an_unchanged_image_makes_no_shell_call_unless_forced)
{
    cl::taskbar_icon icon;
    icon.create(&owner_window, u"tip", 2);
    fill(icon);
    // Taken after create, so that the differences below count set_icon alone: one call for the
    // change from -1 to 1, none for the repeat, then one for each forced repeat, which makes 3.
    const uint32_t before = gui::headless_notify_calls();
    icon.set_icon(1, false);
    icon.set_icon(1, false);
    EXPECT_EQ(gui::headless_notify_calls(), before + 1);
    icon.set_icon(1, true);
    icon.set_icon(1, true);
    EXPECT_EQ(gui::headless_notify_calls(), before + 3);
    // Index 5 is past the two slots, and force does not lift that limit. The icon shown before
    // stays, as the checks of the list below confirm.
    icon.set_icon(5, true);
    EXPECT_EQ(gui::headless_notify_calls(), before + 3) << "an index beyond the images does nothing";
    const auto icons = gui::headless_notify_icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].icon, pictures[1]);
    EXPECT_EQ(icons[0].tip, u"tip");
    EXPECT_EQ(icons[0].window, owner_window.hwnd);
    EXPECT_EQ(icons[0].callback_message, icon.icon_data.callback_message);
    // 2049 is the first number a window gives to a named message of its own, so the callback
    // message must not lie below it.
    EXPECT_GE(icon.icon_data.callback_message, 2049u);
    icon.set_icon(-1, false);
    EXPECT_TRUE(gui::headless_notify_icons().empty());
}

// A failed add leaves readd_pending set instead of reporting an error, and update_tip then adds
// the icon again. That add has to carry the image and the callback message as well as the tip, or
// the icon would come back blank or deaf to the mouse.
TEST_F(taskbar_icon, a_failed_add_is_retried_by_the_next_tip_update)
{
    cl::taskbar_icon icon;
    icon.create(&owner_window, u"first", 1);
    fill(icon);
    gui::headless_notify_fail_adds(1);
    icon.set_icon(0, false);
    EXPECT_TRUE(gui::headless_notify_icons().empty());
    EXPECT_TRUE(icon.readd_pending);
    // Changing title alone tells the shell nothing; the new text goes out with update_tip.
    icon.title = u"second";
    icon.update_tip();
    EXPECT_FALSE(icon.readd_pending);
    const auto icons = gui::headless_notify_icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, u"second");
    EXPECT_EQ(icons[0].icon, pictures[0]) << "re-added with its image";
    EXPECT_EQ(icons[0].callback_message, icon.icon_data.callback_message);
}

TEST_F(taskbar_icon, after_the_shell_restarts_shown_icons_return_and_removed_ones_stay_away)
{
    // Both icons hang on one owner window, so the restart message reaches both hooks, and
    // current_image decides which of them returns: 1 for shown, -1 for removed.
    cl::taskbar_icon shown, removed;
    shown.create(&owner_window, u"shown", 2);
    removed.create(&owner_window, u"removed", 2);
    fill(shown);
    fill(removed);
    shown.set_icon(1, false);
    removed.set_icon(0, false);
    removed.set_icon(-1, false);
    // The restart empties the list at once, but the owner window hears of it through its queue.
    // The icon is therefore still missing until pump dispatches that message.
    gui::headless_shell_restart();
    EXPECT_TRUE(gui::headless_notify_icons().empty());
    pump();
    const auto icons = gui::headless_notify_icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].id, shown.icon_data.id);
    EXPECT_EQ(icons[0].icon, pictures[1]);
    EXPECT_EQ(shown.current_image, 1);
}

// The shell's tip field holds 128 characters with its terminating null, which leaves 127 of the
// 200 given here.
TEST_F(taskbar_icon, a_long_tip_is_cut_to_127_characters)
{
    cl::taskbar_icon icon;
    icon.create(&owner_window, std::u16string(200, u'x').c_str(), 1);
    fill(icon);
    icon.set_icon(0, false);
    const auto icons = gui::headless_notify_icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, std::u16string(127, u'x'));
    // Switching the tip off sends an empty text and keeps the icon, so entry 0 of the list still
    // exists.
    icon.tip_on = false;
    icon.update_tip();
    EXPECT_EQ(gui::headless_notify_icons()[0].tip, u"");
}

// The owner window's message carries the icon id in w and the mouse message in l. The hook
// compares the id first, because several icons may share one owner and one callback message. No
// set_icon is needed here: create alone binds the hook.
TEST_F(taskbar_icon, notifications_reach_only_the_icon_they_name)
{
    struct counting_icon : cl::taskbar_icon {
        void on_lbuttondown(gui::wparam, gui::lparam) override { ++downs; }
        void on_rbuttondown(gui::wparam, gui::lparam) override { ++menus; }
        int downs = 0, menus = 0;
    } icon;
    // A null title is accepted. The image slot stays empty, which does no harm as long as the icon
    // is not shown.
    icon.create(&owner_window, nullptr, 1);
    const uint32_t message = icon.icon_data.callback_message;
    gui::send_message_w(owner_window.hwnd, message, icon.icon_data.id, gui::wm_lbuttondown);
    // The shell's context menu notification is passed to on_rbuttondown, so a derived icon opens
    // its menu from one place.
    gui::send_message_w(owner_window.hwnd, message, icon.icon_data.id, gui::wm_contextmenu);
    gui::send_message_w(owner_window.hwnd, message, icon.icon_data.id + 1000, gui::wm_lbuttondown);
    EXPECT_EQ(icon.downs, 1);
    EXPECT_EQ(icon.menus, 1);
}

// The icon grid of the shell's layouts: cursor inside the target, place in
// the 16 × 16 icon.
TEST(icon_grid, rows_and_columns_follow_the_shell_layouts)
{
    // rx and ry are the cursor's offset from the target's top left corner. ix and iy count only in
    // rows where found is true.
    struct row {
        int32_t width, height, rx, ry;
        bool overflow, windows10, found;
        int32_t ix, iy;
    };
    // The first row traced: columns are 24 pixels wide, so 34 leaves 10, less the 4 pixels beside
    // a 16-pixel icon gives 6; rows are 40 high, so 55 leaves 15, less 12 above the icon gives 3.
    // In the older layout the 6-pixel start is all that is taken off: 40 - 6 leaves 10 after one
    // column. A found place may lie outside the icon itself, as -4 and 19 show.
    const row rows[] = {
        {96, 80, 34, 55, false, true, true, 6, 3},      // 40-pixel rows
        {96, 60, 30, 40, false, true, true, 2, 3},      // 30-pixel rows
        {96, 48, 24, 4, false, true, true, -4, 0},      // 24-pixel rows
        {96, 70, 10, 10, false, true, false, 0, 0},     // none of 40, 30, 24
        {100, 80, 10, 10, false, true, false, 0, 0},    // columns do not fit
        {120, 40, 50, 20, true, true, true, -2, 8},     // overflow: 40-pixel columns
        {102, 38, 40, 30, false, false, true, 10, 19},   // older: 38-pixel rows, 6-pixel start
        {102, 28, 3, 2, false, false, true, -3, -4},    // a negative remainder stays negative
        {100, 38, 40, 30, false, false, false, 0, 0},
    };
    for (const row& r : rows) {
        int32_t ix = 0, iy = 0;
        const bool found = cl::icon_grid_position(gui::rect{0, 0, r.width, r.height}, r.rx, r.ry, r.overflow,
                                                  r.windows10, ix, iy);
        EXPECT_EQ(found, r.found) << r.width << "x" << r.height;
        // The place is compared only when both agree that there is one; otherwise one wrong answer
        // would be reported three times.
        if (found && r.found) {
            EXPECT_EQ(ix, r.ix) << r.width << "x" << r.height;
            EXPECT_EQ(iy, r.iy) << r.width << "x" << r.height;
        }
    }
}

class icon_mode : public taskbar_icon {
protected:
    icon_mode()
    {
        // Size and owner must be set before init_taskbar_icon, which decides from them whether the
        // window becomes an icon.
        make(icon_window, {0, 0, 16, 16}, &owner_window);
        icon_window.init_taskbar_icon();
    }
    // The notification area's toolbar starts 176 pixels from the right edge
    // of the taskbar at the bottom of the 1920 × 1080 screen.
    static gui::point in_toolbar(int32_t taskbar_height, int32_t rx, int32_t ry)
    {
        // For a taskbar 80 pixels high and the offset 34, 55 this gives x = 1920 - 176 + 34 = 1778
        // and y = 1080 - 80 + 55 = 1055.
        return gui::point{1920 - 176 + rx, 1080 - taskbar_height + ry};
    }
    recording_window icon_window;
};

TEST_F(icon_mode, a_small_window_with_an_owner_becomes_an_icon)
{
    ASSERT_TRUE(icon_window.icon_mode);
    EXPECT_EQ(icon_window.tbi.icon_window, &icon_window);
    EXPECT_EQ(icon_window.throttle.min_interval, 40u);
    recording_window bigger, lonely;
    // One pixel too high is enough to stay an ordinary window, even with an owner.
    make(bigger, {0, 0, 16, 17}, &owner_window);
    bigger.init_taskbar_icon();
    EXPECT_FALSE(bigger.icon_mode);
    make(lonely, {0, 0, 16, 16});
    lonely.init_taskbar_icon();
    EXPECT_FALSE(lonely.icon_mode) << "nobody to receive the icon's notifications";
}

// In icon mode show and is_visible speak of the notification-area icon, not of the window on the
// desktop. The window is shown here by a direct call so that the last check can tell a hidden icon
// from a hidden window.
TEST_F(icon_mode, hiding_removes_only_the_icon)
{
    icon_window.show(gui::sw_show, false);
    pump();
    EXPECT_EQ(gui::headless_notify_icons().size(), 1u);
    EXPECT_TRUE(icon_window.is_visible());
    EXPECT_GE(icon_window.paints.load(), 1) << "showing asks for a repaint";
    gui::show_window(icon_window.hwnd, gui::sw_showna);   // the window itself, by other means
    icon_window.show(0, false);
    pump();
    EXPECT_TRUE(gui::headless_notify_icons().empty());
    EXPECT_FALSE(icon_window.is_visible());
    EXPECT_TRUE(gui::is_window_visible(icon_window.hwnd)) << "the window is left as it was";
}

TEST_F(icon_mode, a_transparent_picture_keeps_an_alpha_channel)
{
    icon_window.show(gui::sw_show, false);
    pump();
    // painted fills the whole picture, constant_alpha scales its alpha, and shown is what the icon
    // must hold. Colour channels pass unchanged; an alpha that comes out as 0 is raised to 1, as
    // in the last row, where a constant of 0 wipes out 0x40.
    struct row {
        uint32_t painted;
        uint8_t constant_alpha;
        uint32_t shown;
    };
    const row rows[] = {
        {0x00000000, 255, 0x01000000},   // fully transparent: alpha 1
        {0xFF204080, 255, 0xFF204080},
        {0xFF204080, 128, 0x80204080},   // ((255 + 1) × 128) >> 8
        {0x40102030, 0, 0x01102030},
    };
    void* bits = nullptr;
    gui::hbitmap section = gui::create_dib_section_32(16, 16, &bits);
    ASSERT_NE(section, nullptr);
    gui::hdc dc = gui::create_compatible_dc(nullptr);
    gui::select_object(dc, section);
    for (const row& r : rows) {
        std::fill_n(static_cast<uint32_t*>(bits), 256, r.painted);
        gui::blend_function blend;
        blend.source_constant_alpha = r.constant_alpha;
        blend.alpha_format = gui::ac_src_alpha;
        const gui::size area{16, 16};
        icon_window.icon_from_dc(&area, dc, blend);
        const auto icons = gui::headless_notify_icons();
        ASSERT_EQ(icons.size(), 1u);
        EXPECT_EQ(icons[0].icon, icon_window.tbi.images[0]) << "the new image is shown";
        int32_t w = 0, h = 0;
        const auto pixels = gui::icon_pixels(icons[0].icon, &w, &h);
        ASSERT_EQ(pixels.size(), 256u);
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), r.shown), 256) << std::hex << r.painted;
    }
    // One row short of 16 × 16: the call must return before it replaces the image, so the old
    // handle stays in the slot.
    const gui::size wrong{16, 15};
    const gui::hicon kept = icon_window.tbi.images[0];
    icon_window.icon_from_dc(&wrong, dc, gui::blend_function{});
    EXPECT_EQ(icon_window.tbi.images[0], kept) << "only a 16 x 16 picture";
    // The device context goes first, because a bitmap still selected into one cannot be deleted.
    gui::delete_dc(dc);
    gui::delete_object(section);
}

// At 16 bits per pixel the icon has no alpha channel, so transparency moves into a mask of one bit
// per pixel. The mask runs from the top with the highest bit leftmost, while the picture's rows
// run from the bottom: element 240 = 15 × 16 starts the last stored row, the top one, and so sets
// 0x80 in the first byte.
TEST_F(icon_mode, on_a_16_bit_screen_the_picture_gets_a_mask)
{
    gui::headless_set_bits_per_pixel(16);
    void* bits = nullptr;
    gui::hbitmap section = gui::create_dib_section_32(16, 16, &bits);
    auto* px = static_cast<uint32_t*>(bits);
    std::fill_n(px, 256, 0xFFFF0000u);   // opaque red
    px[240] = 0x1D000000;                // bottom-up rows: the top-left pixel, alpha 29
    gui::hdc dc = gui::create_compatible_dc(nullptr);
    gui::select_object(dc, section);
    const gui::size area{16, 16};
    icon_window.icon_from_dc(&area, dc, gui::blend_function{});
    ASSERT_NE(icon_window.icon_bits, nullptr);
    EXPECT_EQ(icon_window.icon_bits[0], 0x80) << "the top-left pixel's mask bit";
    EXPECT_EQ(icon_window.icon_bits[1], 0);
    // Pixel 1 is checked because pixel 0 is the masked one. Full red is 31 in five bits and widens
    // back to 255.
    const auto pixels = gui::icon_pixels(icon_window.tbi.images[0], nullptr, nullptr);
    ASSERT_EQ(pixels.size(), 256u);
    EXPECT_EQ(pixels[1] & 0xFFFFFF, 0xFF0000u) << "red survives 5-6-5";
    gui::delete_dc(dc);
    gui::delete_object(section);
}

TEST_F(icon_mode, the_hit_test_finds_the_icon_in_the_taskbar_grid)
{
    ASSERT_TRUE(cl::os_record().at_least_604) << "the machine root describes Windows 10";
    gui::headless_set_screen({{0, 0, 1920, 1080}}, 80);
    const gui::point p = in_toolbar(80, 34, 55);
    gui::headless_mouse_move(p.x, p.y);
    // The answer packs the row in the icon into the high half and the column into the low half,
    // and icon_rect keeps where that icon lies on the screen.
    EXPECT_EQ(icon_window.tbi.icon_hit_test(), (3u << 16) | 6u);
    EXPECT_EQ(icon_window.tbi.icon_rect.left, p.x - 6);
    EXPECT_EQ(icon_window.tbi.icon_rect.top, p.y - 3);
    gui::headless_mouse_move(p.x + 2, p.y + 1);
    EXPECT_EQ(icon_window.tbi.icon_hit_test(), (4u << 16) | 8u) << "inside the remembered rectangle";

    gui::headless_set_screen({{0, 0, 1920, 1080}}, 70);
    // The remembered rectangle starts at 1772, 1052 and would still cover the new point 1778,
    // 1065. Without clearing it the hit test could answer from memory and never look at the
    // 70-pixel taskbar, which fits no grid.
    icon_window.tbi.icon_rect = gui::rect{};
    const gui::point q = in_toolbar(70, 34, 55);
    gui::headless_mouse_move(q.x, q.y);
    // Runs what the cursor's move queued before the record is cleared, so that the one event left
    // comes from the failed hit test.
    pump();
    icon_window.forget_mouse();
    EXPECT_EQ(icon_window.tbi.icon_hit_test(), 0xFFFFFFFFu);
    pump();
    EXPECT_EQ(icon_window.mouse_events(), (std::vector<mouse_event>{{-1, -1, 2}})) << "told the cursor left";
}

TEST_F(icon_mode, icon_clicks_reach_the_window_at_the_place_in_the_icon)
{
    gui::headless_set_screen({{0, 0, 1920, 1080}}, 40);
    const gui::point p = in_toolbar(40, 24 + 10, 20);   // second column: ix 6, iy 8
    gui::headless_mouse_move(p.x, p.y);
    pump();
    icon_window.forget_mouse();
    const uint32_t message = icon_window.tbi.icon_data.callback_message;
    const gui::wparam id = icon_window.tbi.icon_data.id;
    // The clicks go to the owner window, yet the events arrive at icon_window. The recorder
    // answers true to the press, which on an ordinary window would start a possible drag and
    // swallow the click.
    gui::send_message_w(owner_window.hwnd, message, id, gui::wm_lbuttondown);
    gui::send_message_w(owner_window.hwnd, message, id, gui::wm_lbuttonup);
    EXPECT_EQ(icon_window.mouse_events(), (std::vector<mouse_event>{{6, 8, 1}, {6, 8, 0}}))
        << "an icon never drags, so the release is a click";
    EXPECT_EQ(icon_window.drag_state, 0u);
}

TEST_F(icon_mode, hovering_ends_when_the_cursor_leaves_the_icon)
{
    gui::headless_set_screen({{0, 0, 1920, 1080}}, 40);
    icon_window.show(gui::sw_show, false);
    pump();
    const gui::point p = in_toolbar(40, 10, 20);
    gui::headless_mouse_move(p.x, p.y);
    pump();
    icon_window.forget_mouse();
    const uint32_t message = icon_window.tbi.icon_data.callback_message;
    gui::send_message_w(owner_window.hwnd, message, icon_window.tbi.icon_data.id, gui::wm_mousemove);
    EXPECT_EQ(icon_window.mouse_events(), (std::vector<mouse_event>{{6, 8, 2}}));
    EXPECT_NE(icon_window.tbi.hover_slot.load(), nullptr) << "the hover check runs";
    gui::headless_mouse_move(10, 10);
    pump();
    clock.advance_ms(220);   // the clock moves in whole ticks of 15.625 ms
    cl::slow_timer.shutdown(0);   // the hover check due now has run
    // The timer's check does not call the window itself but leaves wm_mouseleave in its queue. The
    // filter picks out that one message, and dispatching it on this thread reports -1, -1 and
    // empties icon_rect.
    gui::msg m;
    ASSERT_EQ(gui::get_message_w(&m, icon_window.hwnd, gui::wm_mouseleave, gui::wm_mouseleave), 1);
    gui::dispatch_message_w(&m);
    EXPECT_EQ(icon_window.mouse_events().back(), mouse_event(-1, -1, 2));
    EXPECT_TRUE(gui::rect_empty(icon_window.tbi.icon_rect));
}

}  // namespace
