// window_fixture.h: a library window that records what its virtual
// operations were told, and the fixture that gives each case a fresh
// machine root, a fresh headless screen, a fake clock and running timer
// threads.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

#include "common/timer/global_timers.h"
#include "common/window/window.h"
#include "platform/gui/headless.h"
#include "platform/gui/window_system.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"

namespace window_test {

struct recording_window : cl::window {
    using mouse_event = std::tuple<int32_t, int32_t, int32_t>;
    bool on_mouse(int32_t x, int32_t y, int32_t kind) override
    {
        std::lock_guard<std::mutex> guard(lock);
        mice.emplace_back(x, y, kind);
        return kind == 1 ? press_answer : false;
    }
    void paint() override
    {
        ++paints;
        if (hwnd) {
            gui::paint_struct ps;
            gui::begin_paint(hwnd, &ps);
            gui::end_paint(hwnd, &ps);
        }
    }
    void on_destroy() override { ++destroys; }
    void on_menu_popup(bool open) override { menus.push_back(open); }
    void on_drag_end() override { ++drag_ends; }
    std::vector<mouse_event> mouse_events()
    {
        std::lock_guard<std::mutex> guard(lock);
        return mice;
    }
    void forget_mouse()
    {
        std::lock_guard<std::mutex> guard(lock);
        mice.clear();
    }

    std::mutex lock;
    std::vector<mouse_event> mice;
    bool press_answer = true;
    std::vector<bool> menus;
    std::atomic<int> paints{0}, destroys{0}, drag_ends{0};
};

class fixture : public ::testing::Test {
protected:
    fixture()
    {
        gui::headless_reset();
        cl::timer_threads_start(nullptr, nullptr);
    }
    ~fixture() override
    {
        pump();
        cl::timer_threads_stop();
    }
    // Runs what the thread's queue holds, as a program's message loop does.
    static void pump()
    {
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
            gui::translate_message(&m);
            gui::dispatch_message_w(&m);
        }
    }
    // A popup window of the library at a place and size.
    static void make(cl::window& w, gui::rect r, cl::window* owner = nullptr, uint32_t class_style = 0,
                     const char16_t* class_name = nullptr)
    {
        w.create_window(class_style, nullptr, nullptr, nullptr, u"test", gui::ws_popup, 0, owner, nullptr,
                        class_name);
        ASSERT_NE(w.hwnd, nullptr);
        w.move_to(r.left, r.top);
        w.set_size(gui::rect_width(r), gui::rect_height(r));
    }

    // A window shown on the desktop, with its requests run.
    static void make_shown(cl::window& w, gui::rect r)
    {
        make(w, r);
        w.show(gui::sw_show, false);
        pump();
    }
    // The user moves the cursor to a point and presses the left button.
    static void press_at(int32_t x, int32_t y)
    {
        gui::headless_mouse_move(x, y);
        gui::headless_mouse_button(0, true);
    }

    machine::test_root root;
    // Built before the timer threads start, so that their waits follow it.
    nt::fake_clock clock;
};

}  // namespace window_test
