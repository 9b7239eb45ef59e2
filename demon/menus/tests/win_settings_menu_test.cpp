// win_settings_menu_test.cpp: the status windows' submenu through scripted
// menu loops: the per-window submenus, the skin list from skin files below
// the install folder with its groups, duplicates, types and current skin,
// and the shared switches.
#include <gtest/gtest.h>

#include "demon/main/status_windows.h"
#include "demon/menus/tests/menu_fixture.h"

namespace {

using menu_test::items;
using menu_test::tray_menus;

// These tests run the tray menu along scripted paths of item texts and check the recorded item
// trees, the settings written by the choices and the window reloads they ask for. A path ending in
// u"x" names no item, so it only opens the submenus before it, while a path ending in a real text
// chooses that item. The tree that show returns reflects the menu as it was built, before the
// choice took effect; submenu_of then walks down to the list under test. Ports, window states and
// current skins come from replaced hooks of status_view().
struct status_window_menus : tray_menus {
    // The menu searches exactly one folder level below the install folder, so relative needs the
    // form folder\file.ini to be found.
    void skin(const std::u16string& relative, const std::string& all)
    {
        tray_test::write_file(install_file(relative), "[All]\n" + all);
    }
    void windows(std::vector<std::u16string> ports)
    {
        // The list is captured by value, because the hook is called long after this function has
        // returned.
        demon::status_view().port_names = [ports] { return ports; };
    }
    // The submenu at the end of the path below "Status windows".
    items submenu_of(const items& shown, const std::vector<std::u16string>& path)
    {
        items level = shown;
        for (const std::u16string& step : path) {
            const auto* item = find(level, step);
            // A missing step gives an empty list, which the size and text checks of the callers
            // then report.
            if (!item) return {};
            items next = item->submenu;   // item lies inside level
            level = std::move(next);
        }
        return level;
    }
    int32_t user_value(const char16_t* key)
    {
        // The -1 marks an absent key, so it cannot be mistaken for a switch stored as 0.
        return demon::tray().user_ini.get_int(u"All", key, -1);
    }
};

TEST_F(status_window_menus, the_windows_come_first_each_with_its_submenu)
{
    const items none = submenu_of(show({u"Status windows", u"x"}), {u"Status windows"});
    // Without ports the menu has neither window submenus nor their separator, so the first shared
    // switch stands at index 0.
    ASSERT_FALSE(none.empty());
    EXPECT_EQ(none[0].text, u"Hide again by themselves");
    EXPECT_TRUE(none[0].checked) << "the start-up default";

    windows({u"eth0", u"wlan0"});
    // The return value says that the window exists and the reference says whether it is open. Only
    // wlan0 is open, so it offers "Close" and eth0 offers "Open".
    demon::status_view().window_state = [](std::u16string_view port, bool& open) {
        open = port == u"wlan0";
        return true;
    };
    const items two = submenu_of(show({u"Status windows", u"wlan0", u"x"}), {u"Status windows"});
    ASSERT_GE(two.size(), 4u);
    EXPECT_EQ(texts(items(two.begin(), two.begin() + 4)),
              (std::vector<std::u16string>{u"eth0", u"wlan0", u"-", u"Hide again by themselves"}));
    // The path went through wlan0, so eth0 is listed as a submenu but was never opened.
    EXPECT_TRUE(two[0].popup && !two[0].opened);
    ASSERT_TRUE(two[1].opened);
    EXPECT_EQ(texts(two[1].submenu), (std::vector<std::u16string>{u"Close", u"Default position", u"Skin"}));

    const items closed = submenu_of(show({u"Status windows", u"eth0", u"x"}), {u"Status windows", u"eth0"});
    EXPECT_EQ(texts(closed), (std::vector<std::u16string>{u"Open", u"Default position", u"Skin"}));
}

TEST_F(status_window_menus, skins_are_grouped_told_apart_and_chosen_by_type)
{
    const std::string v = "Version=TumoSkin v1.0\n";
    skin(u"x\\blue.ini", v + "Name=A|Blue\n");
    // The blanks around the variant are trimmed, giving "Red*" in group A beside "Blue".
    skin(u"x\\red.ini", v + "Name=A| Red* \n");
    // B has a single variant, so it becomes the plain item "B Green", without the star.
    skin(u"y\\green.ini", v + "Name=B|Green*\n");
    skin(u"x\\dark.ini", v + "Name=Dark\n");
    skin(u"y\\dark.ini", v + "Name=Dark\n");
    // One entry of the type list has to be "net" in any case. " NET" matches after trimming, while
    // the next file with only "lan" is left out.
    skin(u"z\\both.ini", v + "Name=Both\nType=lan, NET\n");
    skin(u"z\\lan.ini", v + "Name=Lan only\nType=lan\n");
    // The version must match as a whole apart from case, so v0.9 drops out.
    skin(u"z\\old.ini", "Version=tumoskin v0.9\nName=Old\n");
    windows({u"eth0"});
    const std::u16string install = install_dir;
    // The case differs from the file written above, so this also checks that the current skin is
    // found regardless of case.
    demon::status_view().skin_file = [install](std::u16string_view) { return install + u"Z\\Both.ini"; };
    // The observer lambda captures nothing, so its record has to be static; it is cleared in case
    // the test runs again in the same process.
    static std::vector<std::u16string> reloads;
    reloads.clear();
    demon::set_reload_observer(
        [](std::u16string_view port, std::u16string_view) { reloads.push_back(std::u16string(port)); });

    // The choice lies inside group A, so it takes the route through skin_sub_menu_choice and the
    // group's port, not through the list index.
    const items list = submenu_of(show({u"Status windows", u"eth0", u"Skin", u"A", u"Red*"}),
                                  {u"Status windows", u"eth0", u"Skin"});
    ASSERT_GE(list.size(), 4u);
    EXPECT_EQ(list[0].text, u"Preview skins");
    EXPECT_TRUE(list[1].separator);
    const auto* a = find(list, u"A");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->popup);
    EXPECT_EQ(texts(a->submenu), (std::vector<std::u16string>{u"Blue", u"Red*"}));
    EXPECT_NE(find(list, u"B Green"), nullptr);
    EXPECT_NE(find(list, u"Dark  (x\\dark.ini)"), nullptr);
    EXPECT_NE(find(list, u"Dark  (y\\dark.ini)"), nullptr);
    EXPECT_EQ(find(list, u"Lan only"), nullptr);
    EXPECT_EQ(find(list, u"Old"), nullptr);
    EXPECT_EQ(defaults(list), std::vector<std::u16string>{u"Both"});
    EXPECT_EQ(texts(list).back(), u"Make your own skin");
    EXPECT_EQ(demon::skin_group_window(), u"eth0");
    EXPECT_EQ(demon::skin_list_window(), u"eth0");
    // The observer is process-wide and would otherwise stay set for later tests.
    demon::set_reload_observer(nullptr);
    EXPECT_EQ(reloads, std::vector<std::u16string>{u"eth0"}) << "the chosen skin replaces eth0's window";
}

TEST_F(status_window_menus, without_skins_the_list_says_none)
{
    windows({u"eth0"});
    // A file without a Version entry fails the version check, whatever its name says.
    skin(u"x\\readme.ini", "Name=Not a skin\n");
    const items list = submenu_of(show({u"Status windows", u"eth0", u"Skin", u"x"}), {u"Status windows", u"eth0", u"Skin"});
    EXPECT_EQ(texts(list), (std::vector<std::u16string>{u"Preview skins", u"-", u"none", u"-", u"Download more skins",
                                                        u"Make your own skin"}));
    EXPECT_TRUE(list[2].grayed);
}

TEST_F(status_window_menus, arrangement_off_keeps_the_side_and_the_switches_toggle)
{
    // 3 is bit 0 (on) plus bit 1 (top side). Choosing "Off" keeps only bit 1, so 2 is stored, and
    // "From the top" then brings back 3.
    demon::tray().user_ini.set_int(u"All", u"autoarrange", 3, false);
    const items shown = show({u"Status windows", u"Arrange automatically", u"Off"});
    const items arrange = submenu_of(shown, {u"Status windows", u"Arrange automatically"});
    EXPECT_EQ(defaults(arrange).size(), 0u);
    ASSERT_EQ(arrange.size(), 3u);
    EXPECT_TRUE(arrange[0].checked);
    EXPECT_FALSE(arrange[2].checked);
    EXPECT_EQ(user_value(u"autoarrange"), 2);
    const items off = submenu_of(show({u"Status windows", u"Arrange automatically", u"From the top"}),
                                 {u"Status windows", u"Arrange automatically"});
    EXPECT_TRUE(off[2].checked);
    EXPECT_EQ(user_value(u"autoarrange"), 3);

    show({u"Status windows", u"Always on top"});
    EXPECT_EQ(user_value(u"topmost"), 0) << "absent counts as on";
    show({u"Status windows", u"Lock position"});
    EXPECT_EQ(user_value(u"window_lock"), 1);
    show({u"Status windows", u"Hide over full-screen programs"});
    EXPECT_EQ(user_value(u"hide_on_fullscreen"), 0);
    show({u"Status windows", u"Click through", u"Automatic"});
    EXPECT_EQ(user_value(u"click_through"), 2);
    show({u"Status windows", u"Hide again by themselves"});
    // The key is absent, so the start-up default, on, is what gets switched to 0. The same value
    // goes to the global ini.
    EXPECT_EQ(user_value(u"autohide"), 0);
    EXPECT_EQ(demon::tray().global_ini.get_int(u"All", u"last_autohide", -1), 0);
}

}  // namespace
