// branding_test.cpp: the branding values from version.ini, install.ini and
// the branding file; the language chosen at start-up and the switch to
// another one.
#include <gtest/gtest.h>

#include "common/lang/ml.h"
#include "demon/main/tests/tray_fixture.h"
#include "platform/gui/window_system.h"

namespace {

using tray_test::count;
using tray_branding = tray_test::tray_fixture;

// Runs the branding and language code against ini files written into the fixture's folders. The
// branding tests write their sources, or none, call read_branding_settings and check the shared
// result of demon::branding(). The language tests load the language files or leave them out, and
// so cover both the chosen texts and the failure paths.
TEST_F(tray_branding, without_sources_every_value_is_its_default)
{
    demon::read_branding_settings();
    const demon::branding_values& b = demon::branding();
    EXPECT_EQ(b.full_title, u"Korvalune v13.10");
    EXPECT_EQ(b.version3, u"13.10.3004");
    EXPECT_EQ(demon::program_msgbox().caption, u"Korvalune v13.10");
    EXPECT_FALSE(b.oem);
    EXPECT_FALSE(b.oem_dblclick_preferences);
    for (bool flag : {b.oem_show_about, b.oem_show_other_languages, b.oem_show_translator, b.desktop_link_calibrate,
                      b.oem_show_letter, b.oem_show_update, b.oem_show_mainurl})
        EXPECT_TRUE(flag);
    EXPECT_EQ(b.oem_partner_name, u"");
    EXPECT_EQ(b.oem_partner_support_name, u"");
    EXPECT_EQ(b.url_param_suffix, u"");
    // The traces must be flushed before trace is searched; the count of exactly one also catches a
    // flag written twice.
    flush_traces();
    EXPECT_EQ(count(trace, "oem_show_letter=1\n"), 1u) << trace;
}

// Spreads the values over three files to show that they are merged: the title's name comes from
// the branding file, its version from version.ini, and the flags and partner values from both the
// branding file and install.ini.
TEST_F(tray_branding, the_sources_set_the_title_the_flags_and_the_partner_names)
{
    tray_test::write_file(data_file(demon::branding_file_name),
                          "[branding]\nwindow_title_name=Tumo Net\noem_show_letter=0\noem_partner_url=https://p.example/\n"
                          "oem_partner_support_name=Help desk\n");
    tray_test::write_file(install_file(u"version.ini"), "[version]\nversion2=2.0\n");
    tray_test::write_file(install_file(u"install.ini"),
                          "[installer]\noem_show_update=0\noem_show_mainurl=0\noem_partner_support_url=https://s/\n");
    demon::read_branding_settings();
    const demon::branding_values& b = demon::branding();
    EXPECT_EQ(b.full_title, u"Tumo Net v2.0");
    EXPECT_EQ(demon::program_msgbox().caption, u"Tumo Net v2.0");
    // The window title from the branding file changes full_title and the message box caption, but
    // not the product name.
    EXPECT_EQ(b.product_name, u"Korvalune");
    EXPECT_FALSE(b.oem_show_letter);
    EXPECT_FALSE(b.oem_show_update);
    EXPECT_FALSE(b.oem_show_mainurl);
    // No partner name is given in the files, only the partner's URL, and that is what the name
    // then holds.
    EXPECT_EQ(b.oem_partner_name, u"https://p.example/");
    EXPECT_EQ(b.oem_partner_support_url, u"https://s/");
    EXPECT_EQ(b.oem_partner_support_name, u"Help desk");

    // The branding file's own value wins over install.ini's.
    tray_test::write_file(data_file(demon::branding_file_name), "[branding]\noem_show_update=1\n");
    // The second read must forget the first: the rewritten file has no title name, so the title
    // returns to the default name with version 2.0 still from version.ini. The main URL flag stays
    // off, as only install.ini names it.
    demon::read_branding_settings();
    EXPECT_TRUE(demon::branding().oem_show_update);
    EXPECT_FALSE(demon::branding().oem_show_mainurl);
    EXPECT_EQ(demon::branding().full_title, u"Korvalune v2.0");
}

TEST_F(tray_branding, the_language_comes_from_user_data_then_global_ini_then_english)
{
    struct row {
        const char* global;
        const char* user;
        uint32_t language;
        std::u16string tip;
    };
    // Each row adds one source: none gives 1033, global.ini alone gives 1031, and a user value of
    // 1033 wins over that 1031.
    const row rows[] = {
        {"", "", 1033, u"traffic shaping for every program"},
        {"[All]\nfulllangid=1031\n", "", 1031, u"Verkehrsformung für jedes Programm"},
        {"[All]\nfulllangid=1031\n", "[All]\nfulllangid=1033\n", 1033, u"traffic shaping for every program"},
    };
    for (const row& r : rows) {
        tray_test::write_file(data_file(u"global.ini"), r.global);
        tray_test::write_file(tray_test::host_path(demon::tray().user_dir + u"user_data.ini"), r.user);
        // The rows share one fixture, so the settings are opened again after each rewrite of the
        // two files.
        demon::open_settings();
        ASSERT_TRUE(load_language_files());
        EXPECT_EQ(demon::html_language(), r.language) << r.global << r.user;
        EXPECT_EQ(demon::ml_text("trayicon_tip"), r.tip) << r.global << r.user;
        // A key only the English file has falls back on it.
        EXPECT_EQ(demon::ml_text("product"), u"Korvalune");
    }
}

TEST_F(tray_branding, without_language_files_the_start_up_fails)
{
    // This test does not call load_language_files(), so the start-up finds no texts to load.
    EXPECT_FALSE(demon::init_startup_language());
}

TEST_F(tray_branding, selecting_a_language_stores_it_or_keeps_the_old_one_and_restarts_either_way)
{
    demon::_speed_wnd& w = make_main_window();
    // Stores a known language first, so that the failed selection below has an old value to keep.
    demon::tray().user_ini.put_string(u"All", u"fulllangid", u"1033", false);
    demon::select_language(1031);   // no language files
    EXPECT_NE(message_boxes().find("Error selecting language\n"), std::string::npos) << message_boxes();
    std::u16string stored;
    demon::tray().user_ini.get_string(u"All", u"fulllangid", stored);
    EXPECT_EQ(stored, u"1033");
    // The restart is asked for even though the selection failed.
    EXPECT_TRUE(demon::tray().restart);
    gui::msg m;
    bool closed = false;
    // The close request arrives as a posted message, so the queue is drained and searched for one
    // addressed to the main window.
    while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove))
        if (m.message == gui::wm_close && m.window == w.hwnd) closed = true;
    EXPECT_TRUE(closed);

    ASSERT_TRUE(load_language_files());
    // The same call with the files in place succeeds, and the stored value changes from 1033 to
    // 1031.
    demon::select_language(1031);
    demon::tray().user_ini.get_string(u"All", u"fulllangid", stored);
    EXPECT_EQ(stored, u"1031");
}

}  // namespace
