// status_hover_test.cpp: status windows among other programs: automatic
// click-through with its hover count and opacity, topmost and raising,
// store apps and the start screen from app-visibility notifications, and
// the rules of the full-screen test in the tray program.
#include <gtest/gtest.h>

#include "demon/main/tests/status_fixture.h"
#include "platform/com/app_visibility.h"
#include "platform/com/class_factory.h"

namespace {

using namespace status_test;

// The index under which get_window_long_ptr_w returns the extended style bits; both style helpers
// of the fixture mask its result.
constexpr int32_t gwl_exstyle = -20;

// The app-visibility service as a test registers it: it keeps the one
// subscriber and lets the test notify it.
class fake_app_visibility final : public com::iapp_visibility {
public:
    // Set by the constructor and cleared by the last release(), so a test reaches the instance
    // made for the subscriber and can tell from null that it is gone.
    static inline fake_app_visibility* current = nullptr;
    fake_app_visibility() { current = this; }
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (iid == com::iid_iunknown || iid == com::iid_iapp_visibility) {
            *out = static_cast<com::iapp_visibility*>(this);
            // The pointer handed out carries a reference of its own, which the caller gives back
            // through release().
            add_ref();
            return com::s_ok;
        }
        *out = nullptr;
        // An interface that is not offered leaves *out null and the count as it was.
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return ++references; }
    uint32_t release() override
    {
        // The count is kept in a local because `delete this` ends the member's life before the
        // return statement reads it.
        const uint32_t left = --references;
        if (left == 0) {
            // A later instance may have taken `current` over; it must not be cleared by the end of
            // an older one.
            if (current == this) current = nullptr;
            // Covers a service that ends without unadvise: the reference taken in advise is still
            // held then.
            if (subscriber) subscriber->release();
            delete this;
        }
        return left;
    }
    // This query and the next give neutral answers, so an app or launcher state in these tests
    // comes from the notifications sent through events().
    com::hresult get_app_visibility_on_monitor(gui::hmonitor, int32_t* mode) override
    {
        *mode = com::mav_unknown;
        return com::s_ok;
    }
    com::hresult is_launcher_visible(int32_t* visible) override
    {
        *visible = 0;
        return com::s_ok;
    }
    com::hresult advise(com::iapp_visibility_events* callback, uint32_t* cookie) override
    {
        // The stored pointer owns this reference until unadvise or the last release(). There is
        // room for one subscriber, so each advise needs its unadvise before the next.
        callback->add_ref();
        subscriber = callback;
        *cookie = 77;
        return com::s_ok;
    }
    com::hresult unadvise(uint32_t cookie) override
    {
        // Only the cookie given out by advise is taken, and only while a subscriber is held; a
        // second unadvise fails here instead of releasing the callback twice.
        if (cookie != 77 || !subscriber) return com::e_invalidarg;
        subscriber->release();
        subscriber = nullptr;
        ++unadvised;
        return com::s_ok;
    }

    com::iapp_visibility_events* subscriber = nullptr;
    int unadvised = 0;

private:
    // Private, so an instance cannot stand on the stack or be deleted from outside; release() is
    // what ends it.
    ~fake_app_visibility() = default;
    // Starts at 1: whoever creates the object owns the first reference.
    uint32_t references = 1;
};

struct status_hover : status_fixture {
    com::process_class_factory<fake_app_visibility, com::iapp_visibility> factory;
    // Stays 0 in tests that never register the service, and the destructor then has nothing to
    // revoke.
    uint32_t class_cookie = 0;

    status_hover() { com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded); }
    ~status_hover() override
    {
        // The order matters: the subscription goes while COM is still initialized, and the class
        // is revoked while `factory`, a member, still exists. This also runs after tests that
        // never subscribed or have already unsubscribed. The base destructor clears the windows
        // afterwards.
        demon::app_visibility_unsubscribe();
        if (class_cookie) com::co_revoke_class_object(class_cookie);
        com::co_uninitialize();
    }
    // Ports with 200 × 100 skins, shown by the user; the last at the
    // bottom right of the work area (1720, 940).
    void open_ports(int n)
    {
        // Three names, so n is at most 3.
        const char16_t* names[] = {u"P1", u"P2", u"P3"};
        for (int i = 0; i < n; ++i) {
            skin_for(names[i], "tall", 200, 100);
            set_port(size_t(i), names[i]);
        }
        tick();
        // A failed ASSERT returns from this helper only; the calling test goes on.
        ASSERT_EQ(demon::status_window_count(), n);
        demon::open_all_status_windows(true, false);
        // 300 steps of 5 ms, enough for the windows to come to rest: 1920 - 200 = 1720 and 1040 -
        // 100 = 940 for the last one.
        run_fast(1500);
    }
    // Reads the style from the window itself, so the tests can compare it with the object's own
    // `transparent` field.
    bool transparent_style(const demon::window_ref& w)
    {
        return (gui::get_window_long_ptr_w(w->hwnd, gwl_exstyle) & gui::ws_ex_transparent) != 0;
    }
    bool topmost_style(gui::hwnd h) { return (gui::get_window_long_ptr_w(h, gwl_exstyle) & gui::ws_ex_topmost) != 0; }
    // The place of a top-level window from the front, -1 when absent.
    static int z_index(gui::hwnd h)
    {
        // The callback is a lambda without captures, so its state travels through the lparam.
        struct search {
            gui::hwnd want;
            int at = 0, found = -1;
        } s{h};
        // Windows are listed from front to back, so the number seen before the match is the place,
        // and a smaller result means nearer the front.
        gui::enum_windows(
            [](gui::hwnd w, gui::lparam l) {
                auto& s = *reinterpret_cast<search*>(l);
                if (w == s.want) s.found = s.at;
                ++s.at;
                return true;
            },
            reinterpret_cast<gui::lparam>(&s));
        return s.found;
    }
    void subscribe_to_test_service()
    {
        // The class has to be registered before subscribing, since the subscription finds the
        // service by its class id.
        ASSERT_TRUE(com::succeeded(com::co_register_class_object(com::clsid_app_visibility, &factory, class_cookie)));
        demon::app_visibility_subscribe();
        ASSERT_TRUE(demon::app_visibility_subscribed());
        ASSERT_NE(fake_app_visibility::current, nullptr);
        ASSERT_NE(fake_app_visibility::current->subscriber, nullptr);
    }
    // Valid only between subscribing and unsubscribing; after that `current` or its subscriber is
    // null.
    com::iapp_visibility_events& events() { return *fake_app_visibility::current->subscriber; }
};

// Each hover_test_all call is one tick, and the hover time of 3 makes the third tick on a visible
// pixel the one that switches. The settings come before open_ports so that the window is already
// transparent, at 75 percent, when the ticks begin.
TEST_F(status_hover, automatic_click_through_follows_the_cursor_resting_on_visible_pixels)
{
    demon::window_settings().click_through = 2;
    demon::window_settings().click_through_time = 3;
    open_ports(1);
    const demon::window_ref w = window(0);
    ASSERT_EQ(w->area.left, 1720);
    EXPECT_TRUE(w->transparent);
    EXPECT_TRUE(transparent_style(w));
    EXPECT_EQ(w->params.percent, 75u);

    // `over` lies 10 pixels inside the window on both axes; `clear_pixel` is the skin's left-top
    // pixel, the one skin_for writes with alpha 0.
    const gui::point over{1730, 950}, away{100, 100}, clear_pixel{1720, 940};
    for (int i = 0; i < 2; ++i) demon::hover_test_all(over);
    EXPECT_TRUE(w->transparent);
    demon::hover_test_all(over);
    EXPECT_FALSE(w->transparent);
    EXPECT_FALSE(transparent_style(w));
    EXPECT_EQ(w->params.percent, 100u);
    EXPECT_EQ(w->hover_count, 3);
    // The count stops at 3, so however long the cursor rested, three ticks away bring
    // click-through back.
    demon::hover_test_all(over);
    EXPECT_EQ(w->hover_count, 3);

    // Away as many ticks as the count reached; a pixel of alpha 0 is away.
    demon::hover_test_all(away);
    demon::hover_test_all(clear_pixel);
    EXPECT_FALSE(w->transparent);
    demon::hover_test_all(away);
    EXPECT_TRUE(w->transparent);
    EXPECT_TRUE(transparent_style(w));
    EXPECT_EQ(w->params.percent, 75u);
    // The count is back at 0 here; were the clear pixel taken as part of the window, three ticks
    // would switch click-through off.
    for (int i = 0; i < 3; ++i) demon::hover_test_all(clear_pixel);
    EXPECT_TRUE(w->transparent);
}

// Modes are 0 off, 1 plain, 2 automatic. The opacity runs 100 (hovered in 2), 100 (1), 75 (2), 75
// (1), 100 (0): plain mode takes over whatever it finds, while the other two set their own value.
TEST_F(status_hover, plain_click_through_keeps_the_opacity_the_automatic_mode_left)
{
    demon::window_settings().click_through = 2;
    open_ports(1);
    const demon::window_ref w = window(0);
    for (int i = 0; i < 3; ++i) demon::hover_test_all(gui::point{1730, 950});
    ASSERT_EQ(w->params.percent, 100u);
    demon::window_settings().click_through = 1;
    demon::apply_click_through_all();
    EXPECT_TRUE(w->click_through_on);
    EXPECT_TRUE(transparent_style(w));
    EXPECT_EQ(w->params.percent, 100u);
    // In plain mode the hover test changes nothing.
    for (int i = 0; i < 4; ++i) demon::hover_test_all(gui::point{1730, 950});
    EXPECT_TRUE(w->transparent);

    demon::window_settings().click_through = 2;
    demon::apply_click_through_all();
    EXPECT_EQ(w->params.percent, 75u);
    demon::window_settings().click_through = 1;
    demon::apply_click_through_all();
    EXPECT_EQ(w->params.percent, 75u);

    demon::window_settings().click_through = 0;
    demon::apply_click_through_all();
    EXPECT_FALSE(w->transparent);
    EXPECT_FALSE(transparent_style(w));
    EXPECT_EQ(w->params.percent, 100u);
}

TEST_F(status_hover, clearing_topmost_on_one_window_keeps_the_others_above_it)
{
    open_ports(2);
    const demon::window_ref a = window(0), b = window(1);
    demon::apply_topmost_all(true);
    pump();
    EXPECT_TRUE(topmost_style(a->hwnd));
    EXPECT_TRUE(topmost_style(b->hwnd));
    // Puts a in front of b first; otherwise b could already be ahead, and the final order would
    // prove nothing.
    gui::set_window_pos(a->hwnd, gui::hwnd_topmost, 0, 0, 0, 0, gui::swp_nomove | gui::swp_nosize);
    ASSERT_LT(z_index(a->hwnd), z_index(b->hwnd));
    a->set_topmost(false);
    pump();
    EXPECT_FALSE(topmost_style(a->hwnd));
    EXPECT_TRUE(topmost_style(b->hwnd));
    EXPECT_LT(z_index(b->hwnd), z_index(a->hwnd));
}

TEST_F(status_hover, raising_brings_shown_windows_to_the_front_and_back_to_their_setting)
{
    open_ports(2);
    // Topmost windows would stay above `other` even after hwnd_top, so the setting is cleared
    // first.
    demon::apply_topmost_all(false);
    pump();
    cl::window other;
    other.create_window(0, nullptr, nullptr, nullptr, u"other", gui::ws_popup, 0, nullptr, nullptr,
                        nullptr);
    gui::set_window_pos(other.hwnd, gui::hwnd_top, 0, 0, 0, 0, gui::swp_nomove | gui::swp_nosize);
    ASSERT_LT(z_index(other.hwnd), z_index(window(0)->hwnd));
    demon::raise_status_windows();
    pump();
    for (int i = 0; i < 2; ++i) {
        EXPECT_LT(z_index(window(i)->hwnd), z_index(other.hwnd)) << i;
        // The raise must leave no trace but the order: neither the setting nor the style may stay
        // topmost.
        EXPECT_FALSE(window(i)->topmost) << i;
        EXPECT_FALSE(topmost_style(window(i)->hwnd)) << i;
    }
    other.destroy_window();
}

// No class object is registered in this test, so subscribing finds no service; unsubscribing
// afterwards must still be harmless.
TEST_F(status_hover, without_the_service_nothing_is_subscribed)
{
    demon::app_visibility_subscribe();
    EXPECT_FALSE(demon::app_visibility_subscribed());
    EXPECT_FALSE(demon::point_in_fullscreen_rects(gui::point{10, 10}));
    demon::app_visibility_unsubscribe();
}

TEST_F(status_hover, store_app_notifications_record_each_monitor_once)
{
    gui::headless_set_screen({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}, 40);
    subscribe_to_test_service();
    const gui::hmonitor first = gui::monitor_from_point(gui::point{5, 5}, gui::monitor_defaulttonull);
    const gui::hmonitor second = gui::monitor_from_point(gui::point{2000, 5}, gui::monitor_defaulttonull);
    com::iapp_visibility_events& e = events();
    // The second argument is the earlier mode, the third the new one. The same notification
    // follows again and must not add a second record, or the single removal further down would
    // leave one behind.
    EXPECT_EQ(e.app_visibility_on_monitor_changed(first, com::mav_no_app_visible, com::mav_app_visible), com::s_ok);
    e.app_visibility_on_monitor_changed(first, com::mav_no_app_visible, com::mav_app_visible);
    ASSERT_EQ(demon::fullscreen_app_monitors().size(), 1u);
    EXPECT_EQ(demon::fullscreen_app_monitors()[0].right, 1920);
    EXPECT_TRUE(demon::point_in_fullscreen_rects(gui::point{5, 5}));
    EXPECT_FALSE(demon::point_in_fullscreen_rects(gui::point{2000, 5}));
    // No app on a monitor not recorded, or an unknown mode: nothing.
    e.app_visibility_on_monitor_changed(second, com::mav_app_visible, com::mav_no_app_visible);
    e.app_visibility_on_monitor_changed(second, com::mav_no_app_visible, com::mav_unknown);
    EXPECT_EQ(demon::fullscreen_app_monitors().size(), 1u);
    e.app_visibility_on_monitor_changed(first, com::mav_app_visible, com::mav_no_app_visible);
    EXPECT_TRUE(demon::fullscreen_app_monitors().empty());
    // The start screen covers everything, and only TRUE itself counts.
    e.launcher_visibility_change(1);
    // This point is on the second monitor, which has no app recorded, so only the launcher state
    // can make the answer true.
    EXPECT_TRUE(demon::point_in_fullscreen_rects(gui::point{2000, 5}));
    e.launcher_visibility_change(2);
    EXPECT_FALSE(demon::point_in_fullscreen_rects(gui::point{2000, 5}));

    // This drops the last reference to the service, although its class stays registered until the
    // fixture's destructor.
    demon::app_visibility_unsubscribe();
    EXPECT_FALSE(demon::app_visibility_subscribed());
    EXPECT_EQ(fake_app_visibility::current, nullptr);   // released
}

TEST_F(status_hover, the_full_screen_rules_of_the_tray_program)
{
    gui::headless_set_screen({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}, 40);
    open_ports(1);
    const demon::window_ref w = window(0);
    ASSERT_EQ(w->area.left, 1720);
    subscribe_to_test_service();
    cl::window front;
    front.create_window(0, nullptr, nullptr, nullptr, u"front", gui::ws_popup, 0, nullptr, nullptr, nullptr);
    // `front` is where the foreground window is put, `app_on_first` whether a store app is
    // reported on the monitor of the status window, and `full` the expected answer.
    struct row {
        const char* what;
        bool hide, metro, per_monitor, app_on_first;
        gui::rect front;
        bool full;
    } rows[] = {
        {"covering its monitor", true, true, true, false, {0, 0, 1920, 1080}, true},
        {"one pixel smaller", true, true, true, false, {0, 0, 1919, 1080}, false},
        {"hide_on_fullscreen off", false, true, true, false, {0, 0, 1920, 1080}, false},
        {"store app on the window's monitor", true, true, true, true, {0, 0, 1920, 1080}, false},
        {"store app, show_on_metro_apps off", true, false, true, true, {0, 0, 1920, 1080}, true},
        {"the other monitor, per monitor", true, true, true, false, {1920, 0, 3840, 1080}, false},
        {"the other monitor, any monitor", true, true, false, false, {1920, 0, 3840, 1080}, true},
    };
    const gui::hmonitor first = gui::monitor_from_point(gui::point{5, 5}, gui::monitor_defaulttonull);
    // Settings and records outlast a row, so each row sets all of them; the sixth, for example,
    // clears the store app the fifth reported.
    for (const row& r : rows) {
        demon::window_settings().hide_on_fullscreen = r.hide;
        demon::window_settings().show_on_metro_apps = r.metro;
        demon::window_settings().per_monitor_fullscreen = r.per_monitor;
        events().app_visibility_on_monitor_changed(first, 0, r.app_on_first ? com::mav_app_visible
                                                                            : com::mav_no_app_visible);
        // Width and height come from the edges: the second row gives 1919 × 1080, one column short
        // of the monitor.
        gui::set_window_pos(front.hwnd, nullptr, r.front.left, r.front.top, r.front.right - r.front.left,
                            r.front.bottom - r.front.top, gui::swp_noactivate | gui::swp_nozorder);
        gui::set_foreground_window(front.hwnd);
        EXPECT_EQ(w->fullscreen_app_in_front(), r.full) << r.what;
    }
    front.destroy_window();

    // The desktop's worker window is no application.
    demon::reset_status_window_settings();
    gui::wnd_class_ex_w cls;
    cls.proc = &gui::def_window_proc_w;
    cls.class_name = u"WorkerW";
    ASSERT_NE(gui::register_class_ex_w(&cls), 0);
    // The same rectangle as in the first row, which counted as full screen there.
    const gui::hwnd worker = gui::create_window_ex_w(0, u"WorkerW", u"", gui::ws_popup, 0, 0, 1920, 1080, nullptr,
                                                     nullptr, nullptr, nullptr);
    gui::set_foreground_window(worker);
    EXPECT_FALSE(w->fullscreen_app_in_front());
    gui::destroy_window(worker);
    // A class can be unregistered only once its windows are destroyed; this frees the name for
    // other tests in the process.
    gui::unregister_class_w(u"WorkerW", nullptr);
}

}  // namespace
