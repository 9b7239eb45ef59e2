// status_placement_test.cpp: where the status windows go: work areas with
// the taskbar at each edge, the nearest corner of a position, the stack at
// the right edge from the bottom or the top with further columns, glides,
// a drag that ends the arrangement, and a window brought back from off the
// monitors.
#include <gtest/gtest.h>

#include <thread>

#include "demon/main/tests/status_fixture.h"
#include "platform/gui/rect_ops.h"

namespace {

using namespace status_test;

struct status_placement : status_fixture {
    // n ports whose windows show 200 × 100 skins, opened by the user.
    void open_ports(int n, int32_t y_ofs = 0)
    {
        const char16_t* names[] = {u"P1", u"P2", u"P3", u"P4"};
        for (int i = 0; i < n; ++i) {
            skin_for(names[i], "tall", 200, 100, 0, y_ofs);
            set_port(size_t(i), names[i]);
        }
        tick();
        ASSERT_EQ(demon::status_window_count(), n);
        demon::open_all_status_windows(true, false);
        run_fast(1500);
    }
    std::vector<gui::rect> areas()
    {
        std::vector<gui::rect> out;
        for (const demon::window_ref& w : demon::status_windows_copy()) out.push_back(w->area);
        return out;
    }
};

TEST_F(status_placement, work_areas_leave_out_the_taskbar_at_each_edge)
{
    struct row {
        gui::taskbar_edge edge;
        gui::rect work;
    } rows[] = {{gui::taskbar_edge::bottom, {0, 0, 1920, 1040}},
                {gui::taskbar_edge::top, {0, 40, 1920, 1080}},
                {gui::taskbar_edge::left, {40, 0, 1920, 1080}},
                {gui::taskbar_edge::right, {0, 0, 1880, 1080}}};
    for (const row& r : rows) {
        gui::headless_set_screen({{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}, 40, r.edge);
        const std::vector<demon::monitor_record> m = demon::current_monitors();
        ASSERT_EQ(m.size(), 2u);
        EXPECT_TRUE(gui::equal_rect(&m[0].work, &r.work)) << int(r.edge) << ": " << m[0].work.left << ","
                                                         << m[0].work.top << "," << m[0].work.right << ","
                                                         << m[0].work.bottom;
        EXPECT_EQ(m[0].flags, gui::monitorinfof_primary);
        EXPECT_EQ(m[1].work.right, 3200);
        EXPECT_EQ(m[1].flags, 0u);
        gui::rect found;
        ASSERT_TRUE(demon::find_monitor_rect(u"\\\\.\\DISPLAY2", found));
        EXPECT_EQ(found.left, 1920);
    }
    gui::rect none;
    EXPECT_FALSE(demon::find_monitor_rect(u"\\\\.\\DISPLAY9", none));
    EXPECT_FALSE(demon::find_monitor_rect(u"\\\\.\\display2", none));   // exact names only

    // The tick's comparison reports a change once.
    demon::monitor_list& list = demon::status_monitor_list();
    {
        std::lock_guard<std::mutex> guard(list.lock);
        demon::refresh_monitor_list(list, true);
        EXPECT_FALSE(demon::refresh_monitor_list(list, true));
    }
    gui::headless_set_screen({{0, 0, 1920, 1080}}, 40);
    std::lock_guard<std::mutex> guard(list.lock);
    EXPECT_TRUE(demon::refresh_monitor_list(list, true));
    EXPECT_FALSE(demon::refresh_monitor_list(list, true));
}

TEST_F(status_placement, a_position_becomes_an_offset_from_the_nearest_corner)
{
    struct row {
        int32_t x, y;
        int32_t corner, dx, dy;
    } rows[] = {
        {10, 10, 0, 10, 10},         {1900, 5, 1, -20, 5},     {1900, 1030, 2, -20, -10},
        {5, 1030, 3, 5, -10},        {960, 520, 0, 960, 520},  // all four equally near
        {960, 0, 0, 960, 0},         {960, 1040, 2, -960, 0},  // two equally near: the lower index
        // Sums past 32 bits count as distance 0: the first corner wins.
        {-3000, 50000, 0, -3000, 50000},
    };
    for (const row& r : rows) {
        int32_t x = r.x, y = r.y;
        EXPECT_EQ(demon::nearest_work_area_corner(nullptr, x, y), r.corner) << r.x << "," << r.y;
        EXPECT_EQ(x, r.dx) << r.x << "," << r.y;
        EXPECT_EQ(y, r.dy) << r.x << "," << r.y;
    }
    // A window's own monitor.
    gui::headless_set_screen({{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}, 40);
    open_ports(1);
    const demon::window_ref w = window(0);
    w->move_to(3000, 900);
    pump();
    int32_t x = 3000, y = 900;
    EXPECT_EQ(demon::nearest_work_area_corner(w->hwnd, x, y), 2);
    EXPECT_EQ(x, -200);
    EXPECT_EQ(y, -124);
}

TEST_F(status_placement, shown_windows_stack_up_from_the_bottom_of_the_work_area)
{
    open_ports(3);
    const std::vector<gui::rect> a = areas();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].top, 740);
    EXPECT_EQ(a[1].top, 840);
    EXPECT_EQ(a[2].top, 940);
    for (const gui::rect& r : a) EXPECT_EQ(r.left, 1720);
}

TEST_F(status_placement, in_top_mode_the_top_most_window_is_sixty_pixels_below_the_work_area)
{
    gui::headless_set_screen({{0, 0, 1920, 1080}}, 40, gui::taskbar_edge::top);
    open_ports(3);
    demon::set_auto_arrange(3);
    EXPECT_EQ(value_of(demon::tray().user_ini, u"All", u"autoarrange"), u"3");
    run_fast(1000);
    const std::vector<gui::rect> a = areas();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[2].top, 40 + 60);
    EXPECT_EQ(a[1].top, 200);
    EXPECT_EQ(a[0].top, 300);
}

TEST_F(status_placement, windows_that_overflow_a_column_start_the_next_one_further_left)
{
    gui::headless_set_screen({{0, 0, 1920, 300}}, 40);
    open_ports(3, 10);
    const std::vector<gui::rect> a = areas();
    ASSERT_EQ(a.size(), 3u);
    // y_ofs is the gap each window keeps below itself.
    EXPECT_EQ(a[2].top, 150);
    EXPECT_EQ(a[2].left, 1720);
    EXPECT_EQ(a[1].top, 40);
    EXPECT_EQ(a[1].left, 1720);
    EXPECT_EQ(a[0].top, 150);
    EXPECT_EQ(a[0].left, 1520);
}

TEST_F(status_placement, short_glides_end_at_their_target_and_stop_their_timer)
{
    open_ports(1);
    const demon::window_ref w = window(0);
    const int32_t left = w->area.left, top = w->area.top;
    struct row {
        int32_t dx, dy;
        int max_steps;
    } rows[] = {{1, 0, 3}, {0, -1, 3}, {-3, 0, 10}, {-7, 2, 20}};
    for (const row& r : rows) {
        w->move_to(left, top);
        w->glide_to(left + r.dx, top + r.dy);
        ASSERT_NE(w->glide_job.load(), nullptr);
        int steps = 0;
        while (w->glide_job.load() && steps < 100) {
            w->glide_step();
            ++steps;
            // Never past the target, also when a step lands between the
            // target and the next pixel.
            if (r.dx < 0) {
                EXPECT_GE(w->area.left, left + r.dx);
            } else {
                EXPECT_LE(w->area.left, left + r.dx);
            }
        }
        EXPECT_LE(steps, r.max_steps) << r.dx << "," << r.dy;
        EXPECT_EQ(w->area.left, left + r.dx);
        EXPECT_EQ(w->area.top, top + r.dy);
    }
    // A glide to where the window is starts nothing.
    w->glide_to(w->area.left, w->area.top);
    EXPECT_EQ(w->glide_job.load(), nullptr);
}

TEST_F(status_placement, a_drag_ends_the_arrangement_and_with_the_lock_the_window_goes_back)
{
    open_ports(1);
    const demon::window_ref w = window(0);
    demon::set_auto_arrange(3);
    w->stop_glide();   // the glide to the top this started
    w->drag_start = gui::rect{};
    w->move_to(300, 400);
    pump();
    w->on_drag_end();
    EXPECT_EQ(demon::window_settings().autoarrange, 2);
    EXPECT_EQ(value_of(demon::tray().user_ini, u"All", u"autoarrange"), u"2");
    // The place is kept against the nearest corner of its work area.
    EXPECT_EQ(value_of(demon::tray().user_ini, u"P1", u"tall_window_rel"), u"300 400 0");

    demon::window_settings().window_lock = true;
    demon::set_auto_arrange(1);
    w->drag_start = gui::rect{100, 120, 300, 220};
    w->move_to(700, 800);
    w->on_drag_end();
    EXPECT_EQ(demon::window_settings().autoarrange, 0);
    EXPECT_EQ(w->area.left, 100);
    EXPECT_EQ(w->area.top, 120);
    EXPECT_EQ(value_of(demon::tray().user_ini, u"P1", u"tall_window_rel"), u"300 400 0");
    // No recorded start: the window stays where it was dropped.
    w->drag_start = gui::rect{};
    w->move_to(700, 800);
    w->on_drag_end();
    EXPECT_EQ(w->area.left, 700);
    // With the lock the arrangement's triggers do nothing.
    demon::window_settings().autoarrange = 1;
    demon::rearrange_if_auto();
    EXPECT_EQ(w->glide_job.load(), nullptr);
}

TEST_F(status_placement, a_window_on_no_monitor_glides_back_at_the_next_tick)
{
    open_ports(1);
    demon::set_auto_arrange(0);
    const demon::window_ref w = window(0);
    w->move_to(5000, 5000);
    pump();
    demon::status_windows_tick();
    ASSERT_NE(w->glide_job.load(), nullptr);
    run_fast(1000);
    EXPECT_EQ(w->area.left, 1720);
    EXPECT_EQ(w->area.top, 940);
    // A hidden window stays where it is.
    demon::close_status_window_by_name(u"P1");
    run_fast(1000);
    ASSERT_FALSE(w->is_visible());
    w->move_to(5000, 5000);
    demon::status_windows_tick();
    EXPECT_EQ(w->glide_job.load(), nullptr);
}

TEST_F(status_placement, a_default_position_is_arranged_and_saved)
{
    open_ports(1);
    demon::set_auto_arrange(0);
    const demon::window_ref w = window(0);
    w->move_to(100, 100);
    demon::default_position_by_name(u"P1");
    run_fast(1000);
    EXPECT_EQ(w->area.left, 1720);
    // Saved as the window stood when the glide began.
    EXPECT_EQ(value_of(demon::tray().user_ini, u"P1", u"tall_window_rel"), u"100 100 0");
    demon::default_position_by_name(u"nothing");
}

TEST_F(status_placement, the_monitor_list_serves_several_threads_at_once)
{
    std::atomic<bool> odd{false};
    auto reader = [&] {
        for (int i = 0; i < 300; ++i) {
            const size_t n = demon::current_monitors().size();
            EXPECT_TRUE(n == 1 || n == 2) << n;
            gui::rect r;
            demon::find_monitor_rect(u"\\\\.\\DISPLAY1", r);
            int32_t x = 5, y = 5;
            demon::nearest_work_area_corner(nullptr, x, y);
        }
    };
    std::thread a(reader), b(reader);
    for (int i = 0; i < 100; ++i) {
        if (odd)
            gui::headless_set_screen({{0, 0, 1920, 1080}}, 40);
        else
            gui::headless_set_screen({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}, 40);
        odd = !odd;
        std::lock_guard<std::mutex> guard(demon::status_monitor_list().lock);
        demon::refresh_monitor_list(demon::status_monitor_list(), true);
    }
    a.join();
    b.join();
}

}  // namespace
