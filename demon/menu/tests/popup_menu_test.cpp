// popup_menu_test.cpp: the tray program's popup menus on the headless
// screen: items with callbacks, cascades, the hook on the main window,
// clearing, default items and the menu loop's flags.
#include "demon/menu/popup_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/headless.h"
#include "platform/gui/headless_menu.h"
#include "platform/gui/menu.h"
#include "platform/gui/window_system.h"
#include "platform/machine/test_root.h"

namespace {

// A menu whose content a test gives as a function.
struct test_menu : cl::popup_menu {
    // Counts the call even when build is empty, so a test can prove that a menu was never created
    // by expecting creates to be 0.
    void create(void* param) override
    {
        ++creates;
        if (build) build(*this, param);
    }
    // Stands in for a menu that fills itself on opening. The position is the entry's place in the
    // parent menu, and last_position starts at -1 because 0 is a real place.
    void on_init_popup(gui::lparam position) override
    {
        ++drops;
        last_position = position;
        if (on_drop) on_drop(*this);
    }
    std::function<void(test_menu&, void*)> build;
    std::function<void(test_menu&)> on_drop;
    int creates = 0, drops = 0;
    gui::lparam last_position = -1;
};

// The hidden main window: records what reaches its own handling.
struct main_window : cl::window {
    // Sees only what the menu hooks let through, so an empty commands list proves that a hook
    // consumed the command.
    gui::lresult wnd_proc(uint32_t message, gui::wparam w, gui::lparam l) override
    {
        if (message == gui::wm_command) commands.push_back(w);
        return cl::window::wnd_proc(message, w, l);
    }
    void on_menu_popup(bool open) override { popups.push_back(open); }
    std::vector<gui::wparam> commands;
    std::vector<bool> popups;
};

// Each test gets a reset screen, one window and one tray menu already hooked to it. The item list
// behind cl::popup_menu_items() is shared by all menus, so the destructor empties it and drains
// the queue before the next test starts.
class popup_menu_test : public ::testing::Test {
protected:
    popup_menu_test()
    {
        // The reset must come before the window is created, so that the window belongs to the
        // fresh screen.
        gui::headless_reset();
        main.create_window(0, nullptr, nullptr, nullptr, u"main", gui::ws_popup, 0, nullptr, nullptr, nullptr);
        cl::register_popup_menu_hooks(tray, main);
    }
    ~popup_menu_test() override
    {
        cl::popup_menu::clear_all();
        pump();
    }
    // The messages of the thread's queue, dispatched; answers their numbers.
    static std::vector<uint32_t> pump()
    {
        // Loops until the queue is empty, so messages posted by a handler during dispatch are seen
        // too. Sent messages bypass the queue and do not appear in the answer.
        std::vector<uint32_t> seen;
        gui::msg m;
        while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
            seen.push_back(m.message);
            gui::dispatch_message_w(&m);
        }
        return seen;
    }
    static std::vector<std::u16string> texts(const std::vector<gui::menu_item_record>& items)
    {
        std::vector<std::u16string> out;
        // Separators become "-", so that one list comparison checks both their places and the item
        // texts.
        for (const auto& i : items) out.push_back(i.separator ? u"-" : i.text);
        return out;
    }

    // Members are destroyed in reverse order: the tray menu goes first, while the window holding
    // its hooks still exists, and the test root goes last.
    machine::test_root root;
    main_window main;
    test_menu tray;
};

TEST_F(popup_menu_test, a_cascade_runs_exactly_the_chosen_callback_and_empties_every_menu)
{
    std::vector<std::string> ran;
    test_menu sub, deeper;
    deeper.build = [&](test_menu& m, void*) {
        m.add_item(0, u"D1", [&] { ran.push_back("D1"); });
    };
    sub.build = [&](test_menu& m, void*) {
        m.add_item(0, u"S1", [&] { ran.push_back("S1"); });
        m.add_item(gui::mf_checked, u"S2", [&] { ran.push_back("S2"); });
        m.add_submenu(deeper, u"Deeper", nullptr);
    };
    tray.build = [&](test_menu& m, void*) {
        // Clearing has to precede the first add: it empties every menu, and a later call would
        // drop the items added so far.
        cl::popup_menu::clear_all();
        m.add_item(0, u"A", [&] { ran.push_back("A"); });
        m.add_separator();
        m.add_item(gui::mf_grayed | gui::mf_disabled, u"B", [&] { ran.push_back("B"); });
        m.add_submenu(sub, u"Sub", nullptr);
    };
    // Builds the whole tree at once: A, separator, B and Sub take places 0 to 3 in the tray, which
    // is why Sub later reports position 3.
    tray.create(nullptr);
    // A path names the item text to pick at each level: open Sub, then choose S2.
    gui::headless_menu_script({{u"Sub", u"S2"}});
    // The choice is only posted when the loop ends; the callback runs once pump dispatches the
    // command.
    tray.track(main.hwnd);
    const auto seen = pump();
    EXPECT_EQ(ran, std::vector<std::string>{"S2"});
    EXPECT_TRUE(cl::popup_menu_items().empty());
    for (cl::popup_menu* m : std::vector<cl::popup_menu*>{&tray, &sub, &deeper})
        EXPECT_EQ(gui::get_menu_item_count(m->menu_handle()), 0);
    // The command came after the loop, the null message after the command.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], gui::wm_command);
    EXPECT_EQ(seen[1], gui::wm_null);
    // The hook consumed the command; the menu messages went on to the window.
    EXPECT_TRUE(main.commands.empty());
    // Two openings, the tray and Sub, are matched by a single closing notice.
    EXPECT_EQ(main.popups, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(sub.drops, 1);
    EXPECT_EQ(sub.last_position, 3);

    const auto tracks = gui::headless_menu_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    const auto& items = tracks[0].items;
    EXPECT_EQ(texts(items), (std::vector<std::u16string>{u"A", u"-", u"B", u"Sub"}));
    EXPECT_TRUE(items[2].grayed);
    EXPECT_TRUE(items[3].popup && items[3].opened);
    EXPECT_EQ(texts(items[3].submenu), (std::vector<std::u16string>{u"S1", u"S2", u"Deeper"}));
    EXPECT_TRUE(items[3].submenu[1].checked);
    // Deeper was built along with the rest, but the path ended at S2, so it is present and
    // unopened.
    EXPECT_TRUE(items[3].submenu[2].popup && !items[3].submenu[2].opened);
}

TEST_F(popup_menu_test, an_unknown_command_still_empties_the_menus_and_is_handled)
{
    int ran = 0;
    tray.add_item(0, u"A", [&] { ++ran; });
    // The list holds one item, so its id plus 100 matches none. The cast keeps the value within
    // the 16 bits of a command id.
    const uint16_t unknown = uint16_t(cl::popup_menu_items().back().id + 100);
    // Sending runs the hook before the call returns, so no pump is needed ahead of the checks.
    EXPECT_EQ(gui::send_message_w(main.hwnd, gui::wm_command, unknown, 0), 0);
    EXPECT_EQ(ran, 0);
    EXPECT_TRUE(cl::popup_menu_items().empty());
    EXPECT_EQ(gui::get_menu_item_count(tray.menu_handle()), 0);
    EXPECT_TRUE(main.commands.empty());
}

// The callback destroys the item that holds it while it is still running, so the hook must not run
// it from the list entry itself. The menus are emptied after the callback as well, which is why B,
// added inside it, is gone at the end.
TEST_F(popup_menu_test, a_callback_that_rebuilds_the_menus_runs_safely)
{
    int ran = 0;
    tray.add_item(0, u"A", [&] {
        ++ran;
        cl::popup_menu::clear_all();
        tray.add_item(0, u"B", [] {});
    });
    gui::send_message_w(main.hwnd, gui::wm_command, cl::popup_menu_items().back().id, 0);
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(cl::popup_menu_items().empty());
}

// Only a command empties the menus; a dismissal leaves items and ids in place until the next
// build. Fresh ids matter because a command still queued from the old build could otherwise run an
// item of the new one.
TEST_F(popup_menu_test, a_dismissed_menu_keeps_its_items_and_the_next_build_gets_new_ids)
{
    int ran = 0;
    tray.build = [&](test_menu& m, void*) {
        cl::popup_menu::clear_all();
        m.add_item(0, u"A", [&] { ++ran; });
        m.add_item(0, u"B", [&] { ++ran; });
    };
    tray.create(nullptr);
    std::vector<uint16_t> first;
    for (const auto& item : cl::popup_menu_items()) first.push_back(item.id);
    // Each track call takes one path: the first is empty and picks nothing, the second names a
    // text that no item has.
    gui::headless_menu_script({{}, {u"Nothing"}});
    tray.track(main.hwnd);
    // No command is posted on a dismissal, only the null message that follows every loop here.
    EXPECT_EQ(pump(), std::vector<uint32_t>{gui::wm_null});
    tray.track(main.hwnd);   // a path naming no item dismisses too
    pump();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(gui::get_menu_item_count(tray.menu_handle()), 2);
    EXPECT_EQ(cl::popup_menu_items().size(), 2u);

    // The build clears first, so the second run leaves two items rather than four.
    tray.create(nullptr);
    ASSERT_EQ(cl::popup_menu_items().size(), 2u);
    for (const auto& item : cl::popup_menu_items())
        EXPECT_EQ(std::count(first.begin(), first.end(), item.id), 0);
    EXPECT_EQ(gui::get_menu_item_count(tray.menu_handle()), 2);
}

// add_submenu calls the submenu's create before adding its own entry, so the build sees only A in
// the tray and a count of 1. append_submenu adds the entry without calling create, leaving the
// content to on_init_popup.
TEST_F(popup_menu_test, added_submenus_are_built_first_appended_ones_when_they_drop_down)
{
    test_menu built, lazy;
    int tray_count_at_build = -1;
    built.build = [&](test_menu& m, void*) {
        tray_count_at_build = gui::get_menu_item_count(tray.menu_handle());
        m.add_item(0, u"B1", [] {});
    };
    int lazy_ran = 0;
    lazy.on_drop = [&](test_menu& m) {
        // Without this, a second drop-down would add L1 again below the first one.
        m.clear();
        m.add_item(0, u"L1", [&] { ++lazy_ran; });
    };
    tray.add_item(0, u"A", [] {});
    tray.add_submenu(built, u"Built", nullptr);
    tray.append_submenu(lazy, u"Lazy");
    EXPECT_EQ(tray_count_at_build, 1);
    EXPECT_EQ(gui::get_menu_item_count(built.menu_handle()), 1);
    EXPECT_EQ(gui::get_menu_item_count(lazy.menu_handle()), 0);
    EXPECT_EQ(lazy.creates, 0);
    // The submenu entries belong to the submenus themselves.
    const auto& items = cl::popup_menu_items();
    // The order is A, B1, Built, Lazy: B1 precedes Built because the submenu is filled before its
    // entry is added.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].owner, &built);
    EXPECT_EQ(items[3].owner, &lazy);
    EXPECT_FALSE(items[3].callback);

    // L1 does not exist when the loop starts; the drop-down adds it in time for the path to find
    // it.
    gui::headless_menu_script({{u"Lazy", u"L1"}});
    tray.track(main.hwnd);
    pump();
    EXPECT_EQ(lazy.drops, 1);
    EXPECT_EQ(lazy_ran, 1);
    const auto tracks = gui::headless_menu_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    // Lazy is at place 2 in the tray (A, Built, Lazy) although it is at index 3 in the shared item
    // list.
    EXPECT_TRUE(tracks[0].items[2].opened);
    EXPECT_EQ(texts(tracks[0].items[2].submenu), std::vector<std::u16string>{u"L1"});
}

// set_default_item marks the item added last, first A and then C, and a menu keeps one default, so
// A loses the mark.
TEST_F(popup_menu_test, the_last_default_item_call_wins)
{
    tray.add_item(0, u"A", [] {});
    tray.set_default_item();
    tray.add_item(0, u"B", [] {});
    tray.add_item(0, u"C", [] {});
    tray.set_default_item();
    tray.track(main.hwnd);
    pump();
    const auto tracks = gui::headless_menu_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    std::vector<bool> defaults;
    for (const auto& item : tracks[0].items) defaults.push_back(item.is_default);
    EXPECT_EQ(defaults, (std::vector<bool>{false, false, true}));
}

TEST_F(popup_menu_test, track_aligns_by_the_system_and_the_process_layout)
{
    struct row {
        int32_t drop;
        uint32_t layout;
        uint32_t flags;
    };
    // A non-zero drop alignment turns 0x400 into 0x808, and the right-to-left layout adds 0x8000
    // to either. The 5 shows that non-zero values other than 1 count too.
    const row rows[] = {{0, 0, 0x400}, {1, 0, 0x808}, {0, gui::layout_rtl, 0x8400}, {5, gui::layout_rtl, 0x8808}};
    tray.add_item(0, u"A", [] {});
    gui::headless_mouse_move(300, 200);
    for (const row& r : rows) {
        // Both settings change between calls on the same menu, so track has to read them each time
        // rather than once.
        gui::headless_set_menu_drop_alignment(r.drop);
        ASSERT_TRUE(gui::set_process_default_layout(r.layout));
        tray.track(main.hwnd);
        EXPECT_EQ(pump(), std::vector<uint32_t>{gui::wm_null});
        const auto tracks = gui::headless_menu_tracks();
        ASSERT_FALSE(tracks.empty());
        EXPECT_EQ(tracks.back().flags, r.flags) << r.drop << " " << r.layout;
        EXPECT_EQ(tracks.back().at.x, 300);
        EXPECT_EQ(tracks.back().at.y, 200);
        EXPECT_EQ(tracks.back().owner, main.hwnd);
        // The owner must be in the foreground, or Windows would not close the menu on a click
        // elsewhere.
        EXPECT_EQ(gui::get_foreground_window(), main.hwnd);
    }
}

TEST_F(popup_menu_test, a_destroyed_menu_leaves_the_window_hooks)
{
    {
        test_menu other;
        cl::register_popup_menu_hooks(other, main);
        // Each registered menu adds two hooks: two from the fixture's tray and two from this one.
        EXPECT_EQ(main.hooks.size(), 4u);
        EXPECT_EQ(other.owner, &main);
        other.add_item(0, u"X", [] {});
    }
    // Leaving the scope destroys the menu, which must take its hooks and items along; otherwise
    // the window and the shared list would point at a dead object.
    EXPECT_EQ(main.hooks.size(), 2u);
    EXPECT_TRUE(cl::popup_menu_items().empty());
}

}  // namespace
