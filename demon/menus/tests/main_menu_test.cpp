// main_menu_test.cpp: the tray menu and its submenus through scripted menu
// loops: the bold item, the driver's absence, the latency and shaping
// states, the update items, the languages and the dial-up items with the
// test remote-access library.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "demon/menus/tests/menu_fixture.h"

namespace {

using menu_test::items;
using menu_test::tray_menus;
using ras = ras_test::fake_rasapi;

TEST_F(tray_menus, the_open_or_close_item_is_bold_unless_a_dial_up_item_is)
{
    // The status view's questions are replaced by lambdas, so no real status window is needed.
    // Every show() asks them again: the same test sees the item's label flip from "Close" to
    // "Open" once the answer changes.
    demon::status_view().all_open = [] { return true; };
    items shown = show();
    EXPECT_EQ(defaults(shown), std::vector<std::u16string>{u"Close status windows"});
    EXPECT_EQ(find(shown, u"Open status windows"), nullptr);

    demon::status_view().all_open = [] { return false; };
    shown = show();
    EXPECT_EQ(defaults(shown), std::vector<std::u16string>{u"Open status windows"});

    // One phone-book entry: its connect item, with a literal ampersand.
    ras::entries = {{u"A&B", 0}};
    // In menu text a single ampersand marks the next letter as the access key, so the entry "A&B"
    // must be offered as "A&&B". The dial item also takes the bold state from the open item: the
    // list of defaults holds this one text alone.
    shown = show();
    EXPECT_EQ(defaults(shown), std::vector<std::u16string>{u"Connect to 'A&&B'"});
    const auto texts_shown = texts(shown);
    // The next lines index back from the end (size - 3), which would wrap around on a shorter
    // list; the assertion stops the test first.
    ASSERT_GE(texts_shown.size(), 3u);
    EXPECT_EQ(texts_shown[texts_shown.size() - 3], u"Connect to 'A&&B'");
    EXPECT_EQ(texts_shown[texts_shown.size() - 2], u"-");
    EXPECT_EQ(texts_shown.back(), u"Exit");

    // Choosing it dials the entry with its stored parameters.
    show({u"Connect to 'A&&B'"});
    // The entry goes to the library under its real name, with the single ampersand, not under the
    // doubled menu label. The notifier type 0xFFFFFFFF is RasDial's value for a notifier that is a
    // window handle, so progress comes as window messages.
    ASSERT_EQ(ras::dials.size(), 1u);
    EXPECT_EQ(ras::dials[0].entry_name, u"A&B");
    EXPECT_EQ(ras::dials[0].user_name, u"user");
    EXPECT_EQ(ras::dials[0].notifier_type, 0xFFFFFFFFu);
    EXPECT_FALSE(ras::dials[0].phone_book);
    EXPECT_EQ(ras::dial_params_asked, std::vector<std::u16string>{u"A&B"});
    EXPECT_EQ(demon::ras_dial_connection(), reinterpret_cast<void*>(ras::dialled_handle));
}

TEST_F(tray_menus, active_connections_are_hung_up_on_a_thread_of_their_own)
{
    // Office is both a phone-book entry and an active connection, Mobile & Co only a connection.
    // Hence Office must change from a connect item to a hang-up item, and the other must appear
    // although the phone book lacks it.
    ras::entries = {{u"Office", 0}};
    ras::up = {{u"Office", 11}, {u"Mobile & Co", 12}};
    const items shown = show({u"Hang up 'Mobile && Co'"});
    EXPECT_NE(find(shown, u"Hang up 'Office'"), nullptr);
    EXPECT_EQ(defaults(shown), std::vector<std::u16string>{u"Hang up 'Mobile && Co'"});
    EXPECT_EQ(find(shown, u"Connect to 'Office'"), nullptr) << "no dial item while connected";
    // The first enumeration has room for one record, which is too little for two connections, so a
    // second call follows with room for both. A count of 1 would mean a truncated list or a larger
    // first buffer.
    EXPECT_EQ(ras::enumerations, 2) << "room for one, then two records";
    // The hang-up runs on its own thread and may not have happened when show() returns. The
    // recorded names may be read only after this wait.
    ASSERT_TRUE(ras::wait_for_hang_ups(1));
    EXPECT_EQ(ras::hung_up_names(), std::vector<std::u16string>{u"Mobile & Co"});
    EXPECT_EQ(ras::hang_up_functions, std::vector<std::string>{"RasHangUpA"});
}

TEST_F(tray_menus, without_the_remote_access_library_there_is_no_dial_up_item)
{
    // The phone book keeps an entry, so a missing dial-up item can only come from the missing
    // library and not from an empty list.
    ras::entries = {{u"Office", 0}};
    // The library is removed under its bare name and under its full system path, so that neither
    // way of loading finds it. The bindings are forgotten afterwards, because functions bound
    // earlier would otherwise stay callable.
    win::remove_virtual_library(u"RASAPI32.DLL");
    win::remove_virtual_library(win::system_library_path(u"RASAPI32.DLL"));
    ras::forget_bindings();
    const auto shown = texts(show());
    ASSERT_GE(shown.size(), 2u);
    // With a dial-up item the menu ends in item, separator, "Exit", so the last but one text would
    // be "-".
    EXPECT_NE(shown[shown.size() - 2], u"-") << "no dial-up separator";
    EXPECT_EQ(shown.back(), u"Exit");
}

TEST_F(tray_menus, the_auto_dial_default_comes_first_and_bold)
{
    ras::entries = {{u"Office", 0}, {u"Home", 0}, {u"Mobile", 0}};
    ASSERT_TRUE(ras::set_autodial_default(u"Mobile"));
    // Office is chosen although Mobile is the bold default, so the dial recorded below proves that
    // the chosen item, not the default, decides the entry.
    const items shown = show({u"Connect to", u"Office"});
    const auto* sub = find(shown, u"Connect to");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->is_default);
    // The default leads the list, and the others do not keep the phone book's order: Office, Home,
    // Mobile becomes Mobile, Home, Office.
    EXPECT_EQ(texts(sub->submenu), (std::vector<std::u16string>{u"Mobile", u"Home", u"Office"}));
    EXPECT_EQ(defaults(sub->submenu), std::vector<std::u16string>{u"Mobile"});
    ASSERT_EQ(ras::dials.size(), 1u);
    EXPECT_EQ(ras::dials[0].entry_name, u"Office");
}

TEST_F(tray_menus, without_the_driver_the_shaping_items_are_greyed)
{
    // "Nothing" names no item of the submenu. The path still needs a last step, because only the
    // steps before it are submenus to open; here it opens "Traffic shaping" and chooses nothing.
    const items shown = show({u"Traffic shaping", u"Nothing"});
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].text, u"Korvalune 13.10.3004");
    EXPECT_EQ(shown[1].text, u"Driver not loaded");
    const auto* sub = find(shown, u"Traffic shaping");
    ASSERT_NE(sub, nullptr);
    ASSERT_TRUE(sub->opened);
    for (const char16_t* text : {u"Favour short pings", u"Favour bandwidth", u"Shaping on", u"Shaping off",
                                 u"Calibrate the line", u"Send test pings"}) {
        const auto* item = find(sub->submenu, text);
        ASSERT_NE(item, nullptr) << std::string(text, text + std::char_traits<char16_t>::length(text));
        EXPECT_TRUE(item->grayed);
    }
    // Greyed items still carry their check marks: without a driver the menu shows bandwidth and
    // shaping off as the current state. Only the command console stays usable, as it does not
    // depend on the driver.
    EXPECT_TRUE(find(sub->submenu, u"Favour bandwidth")->checked);
    EXPECT_TRUE(find(sub->submenu, u"Shaping off")->checked);
    EXPECT_FALSE(find(sub->submenu, u"Command console")->grayed);
}

TEST_F(tray_menus, the_driver_reports_the_latency_preference_and_the_choice_goes_back)
{
    ASSERT_TRUE(open_driver());
    // The reply must be in the table before show(), since the menu asks the driver while it is
    // being shown. A command without an entry gets an empty text.
    reply(u"@gset latency", u"latency=1");
    demon::status_view().any_active = [] { return true; };
    demon::status_view().shaping_state = [] { return 2; };
    demon::status_view().window_asked = [] { return true; };
    const items shown = show({u"Traffic shaping", u"Favour bandwidth"});
    EXPECT_EQ(find(shown, u"Driver not loaded"), nullptr);
    const auto* sub = find(shown, u"Traffic shaping");
    ASSERT_NE(sub, nullptr);
    const auto* ping = find(sub->submenu, u"Favour short pings");
    ASSERT_NE(ping, nullptr);
    // The check mark follows the driver's answer: latency=1 marks "Favour short pings". Choosing
    // the other item sends latency 2, so the two items stand for the values 1 and 2.
    EXPECT_TRUE(ping->checked);
    EXPECT_FALSE(ping->grayed);
    EXPECT_TRUE(find(sub->submenu, u"Shaping on")->checked);
    EXPECT_FALSE(find(sub->submenu, u"Calibrate the line")->grayed);
    const auto commands = sent();
    ASSERT_FALSE(commands.empty());
    // Only the last command is compared, because showing the menu has already sent queries of its
    // own.
    EXPECT_EQ(commands.back(), u"gset latency 2 -save");
}

TEST_F(tray_menus, the_upgrade_item_names_only_a_newer_version)
{
    struct row {
        const char16_t* available;
        const char16_t* text;
    };
    // The running version is 13.10.3004 and the parts compare as numbers. 13.11.10 is newer since
    // 11 > 10, although 10 < 3004; 13.9.9999 is older since 9 < 10, although as text "9" sorts
    // after "10". An equal or empty version also leaves the plain label.
    const row rows[] = {{u"13.11.10", u"Get the new version (13.11.10)"},
                        {u"13.10.3004", u"Get the new version"},
                        {u"13.9.9999", u"Get the new version"},
                        {u"", u"Get the new version"}};
    for (const row& r : rows) {
        demon::tray().user_ini.put_string(u"update", u"update_available_num", r.available, false);
        EXPECT_NE(find(show(), r.text), nullptr) << std::string(r.text, r.text + 30);
    }
    // The last row left the available version empty, so the plain label would be found here if the
    // branding switch had no effect.
    demon::branding().oem_show_update = false;
    EXPECT_EQ(find(show(), u"Get the new version"), nullptr);
}

TEST_F(tray_menus, the_skip_item_shows_while_the_skipped_version_is_lower)
{
    cl::cached_ini& user = demon::tray().user_ini;
    user.put_string(u"update", u"update_available_num", u"13.11.10", false);
    struct row {
        const char16_t* skipped;
        bool shown;
    };
    // The available version is 13.11.10. An empty or lower skipped version offers the item; an
    // equal one (already skipped) or a higher one hides it.
    for (const row& r : {row{u"", true}, row{u"13.10.3004", true}, row{u"13.11.10", false}, row{u"13.12.0", false}}) {
        user.put_string(u"update", u"updated_num", r.skipped, false);
        // The last step "x" matches no item: the path only opens both submenus so that their
        // contents can be read.
        const items shown = show({u"Options", u"Program updates", u"x"});
        const auto* options = find(shown, u"Options");
        ASSERT_NE(options, nullptr);
        const auto* updates = find(options->submenu, u"Program updates");
        ASSERT_NE(updates, nullptr);
        EXPECT_EQ(find(updates->submenu, u"Skip version 13.11.10") != nullptr, r.shown)
            << std::string(r.skipped, r.skipped + std::char_traits<char16_t>::length(r.skipped));
        EXPECT_FALSE(find(updates->submenu, u"Include beta versions")->checked);
        EXPECT_TRUE(find(updates->submenu, u"Accept settings updates")->checked);
    }
    // The last row left 13.12.0 as the skipped version, which hides the item; it is cleared so
    // that the item can be chosen. The choice then stores the available version as the skipped
    // one.
    user.put_string(u"update", u"updated_num", u"", false);
    show({u"Options", u"Program updates", u"Skip version 13.11.10"});
    std::u16string skipped;
    user.get_string(u"update", u"updated_num", skipped);
    EXPECT_EQ(skipped, u"13.11.10");
}

TEST_F(tray_menus, the_languages_are_listed_once_however_often_the_submenu_drops)
{
    const items shown = show({u"Options", u"Language", u"x"});
    const auto* options = find(shown, u"Options");
    ASSERT_NE(options, nullptr);
    const auto* languages = find(options->submenu, u"Language");
    ASSERT_NE(languages, nullptr);
    ASSERT_TRUE(languages->opened);
    // English and German, then the other languages' page.
    EXPECT_EQ(languages->submenu.size(), 4u);
    EXPECT_EQ(texts(languages->submenu).back(), u"Other languages");
    EXPECT_EQ(defaults(languages->submenu).size(), 1u);
    demon::_languages_menu& menu = demon::languages_menu();
    // Dropping the submenu again is imitated by calling its handler directly. Both the menu items
    // and the languages vector must be rebuilt or left alone, never appended to, or the counts
    // below would grow with each call.
    menu.on_init_popup(0);
    menu.on_init_popup(0);
    EXPECT_EQ(gui::get_menu_item_count(menu.menu_handle()), 4);
    EXPECT_EQ(menu.languages.size(), 2u);

    // Without a language file the submenu holds the inert "none".
    for (const char16_t* name : {u"varoml.txt", u"varoml_de.txt"}) std::filesystem::remove(install_file(name));
    const items bare = show({u"Options", u"Language", u"none"});
    const auto* bare_languages = find(find(bare, u"Options")->submenu, u"Language");
    ASSERT_NE(bare_languages, nullptr);
    // The whole list is compared, so the other languages' page must be gone as well, although its
    // branding switch is still on.
    EXPECT_EQ(texts(bare_languages->submenu), std::vector<std::u16string>{u"none"});
}

TEST_F(tray_menus, a_translated_language_names_its_translator)
{
    // The lines are appended, so the file keeps its texts. The fixture has already loaded the
    // language files, hence the startup language has to be loaded again before the menu can see
    // the translator.
    std::ofstream(install_file(u"varoml.txt"), std::ios::app)
        << "translator_name = \"Ann\";\ntranslator_msg = \"Ann translated the texts.\";\n";
    ASSERT_TRUE(demon::init_startup_language());
    const items shown = show({u"Options", u"Language", u"Translated by Ann"});
    const auto* languages = find(find(shown, u"Options")->submenu, u"Language");
    ASSERT_NE(languages, nullptr);
    // The four records of an untranslated language, plus two for the translator.
    EXPECT_EQ(texts(languages->submenu).size(), 6u);
    EXPECT_NE(message_boxes().find("title Korvalune v13.10\nAnn translated the texts.\n"), std::string::npos)
        << message_boxes();

    // A branding without the translator shows neither item nor box.
    demon::branding().oem_show_translator = false;
    // With this switch off too, only the two languages are left, which shows that the translator
    // added nothing although the name is still loaded.
    demon::branding().oem_show_other_languages = false;
    const items plain = show({u"Options", u"Language", u"x"});
    EXPECT_EQ(find(find(plain, u"Options")->submenu, u"Language")->submenu.size(), 2u);
}

TEST_F(tray_menus, the_news_switch_is_checked_until_switched_off)
{
    // Each round reads the check mark as it was before its own click, then the click flips the
    // setting for the next round. The first round finds no stored value, which counts as switched
    // on.
    for (const bool checked : {true, false, true}) {
        const items shown = show({u"Options", u"Show news"});
        const auto* item = find(find(shown, u"Options")->submenu, u"Show news");
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->checked, checked);
    }
}

TEST_F(tray_menus, the_skin_test_item_shows_when_allowed_and_greys_while_it_runs)
{
    EXPECT_EQ(find(show(), u"Test Skin"), nullptr);
    demon::tray().test_allowed = true;
    // find returns a pointer into the list it is given, so the list is kept in a local variable; a
    // temporary would be gone before the item is read.
    const items allowed = show();
    const auto* idle = find(allowed, u"Test Skin");
    ASSERT_NE(idle, nullptr);
    EXPECT_FALSE(idle->grayed);
    // The flag is set by hand, so no skin test really runs. It outlives the menu and is shared by
    // all tests; the fixture's destructor resets it together with test_allowed.
    demon::skin_test_running = true;
    const items running = show();
    const auto* busy = find(running, u"Test Skin");
    ASSERT_NE(busy, nullptr);
    EXPECT_TRUE(busy->grayed);
}

TEST_F(tray_menus, branding_partner_items_and_the_speed_test_name)
{
    demon::branding_values& b = demon::branding();
    b.oem_partner_url = u"http://partner.example/";
    b.oem_partner_name = u"Partner";
    b.oem_partner_support_name = u"Support";   // without its address: not shown
    b.oem_url_name = u"Our site";
    // The speed test item takes its label from the global ini, unlike the partner items, whose
    // names come from the branding.
    demon::tray().global_ini.put_string(u"All", u"speed_test_name", u"Line test", false);
    const auto shown = texts(show({u"Partner"}));
    const std::vector<std::u16string> head(shown.begin(), shown.begin() + 5);
    // The first five entries are compared in order, so a support item shown without its address
    // would push the separator out of fifth place and fail here.
    EXPECT_EQ(head, (std::vector<std::u16string>{u"Korvalune 13.10.3004", u"Driver not loaded", u"Our site", u"Partner",
                                                 u"-"}));
    EXPECT_NE(std::find(shown.begin(), shown.end(), u"Line test"), shown.end());
    flush_traces();
    EXPECT_EQ(tray_test::count(trace, "open url \"http://partner.example/\"\n"), 1u) << trace;
}

}  // namespace
