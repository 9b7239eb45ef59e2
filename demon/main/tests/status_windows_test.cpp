// status_windows_test.cpp: the status-window list as the port-list update
// drives it: windows made per port, shown and hidden as the driver's
// records ask, the port that keeps its window under a new MAC address, a
// skin that fails and is tried again (parsed again only once it changed),
// the settings read from
// user_data.ini, and the queries of the ports.
#include <gtest/gtest.h>

#include "demon/main/tests/status_fixture.h"

namespace {

using namespace status_test;

struct status_list : status_fixture {};

TEST_F(status_list, an_empty_list_is_all_open_and_answers_nothing)
{
    EXPECT_TRUE(demon::all_status_windows_open());
    EXPECT_EQ(demon::status_window_count(), 0);
    EXPECT_FALSE(demon::status_window_holder(0));
    EXPECT_FALSE(demon::status_window_holder(-1));
    EXPECT_EQ(demon::port_name_by_index(0), u"");
    EXPECT_EQ(demon::find_status_window_by_name(u"Ethernet"), nullptr);
    web::stat_info out;
    std::memset(static_cast<void*>(&out), 0xAB, sizeof out);
    demon::status_record_by_index(0, out);
    const web::stat_info zero{};
    EXPECT_EQ(std::memcmp(static_cast<const void*>(&out), static_cast<const void*>(&zero), sizeof out), 0);
    EXPECT_FALSE(demon::any_port_active());
    EXPECT_EQ(demon::shaping_state_of_ports(), 0);
    // Opening by a position that names no window opens them all: none.
    demon::status_window_open(3, true);
    EXPECT_TRUE(demon::all_status_windows_open());
}

TEST_F(status_list, a_port_window_opens_once_when_the_driver_asks_and_runs_the_advice_once)
{
    set_port(0, u"Ethernet 0A:bb:CC:dd:EE:ff");
    tick();
    ASSERT_EQ(demon::status_window_count(), 1);
    const demon::window_ref w = window(0);
    EXPECT_EQ(w->window_name, u"Ethernet");
    EXPECT_EQ(w->skin_name, u"Default");
    EXPECT_EQ(w->refresh_period, 40);
    EXPECT_EQ(demon::find_status_window_by_hwnd(w->hwnd), w);
    EXPECT_FALSE(w->is_visible());
    EXPECT_FALSE(demon::all_status_windows_open());

    // The same value again: nothing.
    tick();
    run_fast(100);
    EXPECT_FALSE(w->is_visible());
    EXPECT_EQ(advice_calls, 0);

    info(0).window_open = 1;
    tick();
    EXPECT_EQ(info(0).window_opened, 1);
    EXPECT_TRUE(demon::any_port_window_open());
    EXPECT_EQ(advice_calls, 1);
    run_fast(400);
    EXPECT_TRUE(w->is_visible());
    EXPECT_TRUE(gui::is_window_visible(w->hwnd));
    EXPECT_TRUE(demon::all_status_windows_open());
    tick();
    tick();
    EXPECT_EQ(advice_calls, 1);

    // The driver's wish goes: an automatic hide after the hide delay.
    info(0).window_open = 0;
    tick();
    EXPECT_EQ(info(0).window_opened, 0);
    EXPECT_FALSE(demon::any_port_window_open());
    run_fast(5500);
    EXPECT_FALSE(w->is_visible());
    EXPECT_EQ(advice_calls, 1);
}

TEST_F(status_list, a_port_with_another_mac_address_keeps_its_window)
{
    set_port(0, u"Ethernet 0A:bb:CC:dd:EE:ff ");
    tick();
    ASSERT_EQ(demon::status_window_count(), 1);
    const demon::window_ref w = window(0);
    EXPECT_TRUE(demon::port_name_matches(records[1].data(), *w) == false);

    // A new record of the same port beside the old one goes to its window.
    set_port(1, u"Ethernet 11:22:33:44:55:66");
    EXPECT_TRUE(demon::port_name_matches(records[1].data(), *w));
    tick();
    ASSERT_EQ(demon::status_window_count(), 1);
    EXPECT_EQ(window(0), w);
    EXPECT_EQ(w->status, &info(1));
    EXPECT_EQ(info(1).window_opened, 0);

    // The old record goes: the window stays with the new one.
    info(0).stat_info_used = false;
    tick();
    ASSERT_EQ(demon::status_window_count(), 1);
    EXPECT_EQ(window(0), w);
    std::vector<demon::port_entry> ports = demon::port_list();
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].record, records[1].data());
    EXPECT_EQ(demon::first_port_name_mismatch(ports, {records[1].data()}), 1u);
    EXPECT_EQ(demon::first_port_name_mismatch(ports, {records[0].data()}), 0u);
}

TEST_F(status_list, a_port_name_without_its_end_is_read_to_the_end_of_its_field)
{
    set_port(0, std::u16string(300, u'n'));   // runs on into the next fields
    tick();
    ASSERT_EQ(demon::status_window_count(), 1);
    EXPECT_EQ(demon::port_name_by_index(0), std::u16string(256, u'n'));
    ASSERT_EQ(demon::port_list().size(), 1u);
    EXPECT_EQ(demon::port_list()[0].name, std::u16string(256, u'n'));
    const demon::window_ref w = window(0);
    tick();
    EXPECT_EQ(window(0), w);
}

TEST_F(status_list, only_the_first_window_that_loads_writes_the_last_skin_name)
{
    skin_for(u"Wi-Fi", "blue", 120, 40);
    set_port(0, u"Ethernet");
    tick();
    EXPECT_EQ(value_of(demon::tray().global_ini, u"All", u"last_skin_name"), u"Default");
    set_port(1, u"Wi-Fi");
    tick();
    ASSERT_EQ(demon::status_window_count(), 2);
    EXPECT_EQ(window(1)->skin_name, u"blue");
    EXPECT_EQ(value_of(demon::tray().global_ini, u"All", u"last_skin_name"), u"Default");
    // The load wrote the skin file and the auto-hide state where they belong.
    EXPECT_EQ(value_of(demon::tray().user_ini, u"Ethernet", u"skinfile"),
              demon::tray().install_dir + u"default_skin\\net.ini");
    EXPECT_EQ(value_of(demon::tray().global_ini, u"All", u"last_autohide"), u"1");
}

TEST_F(status_list, a_skin_that_fails_to_load_is_tried_again_by_the_next_pass)
{
    std::filesystem::remove_all(install_file(u"default_skin"));
    set_port(0, u"Ethernet");
    tick();
    EXPECT_EQ(demon::status_window_count(), 0);
    EXPECT_NE(message_boxes().find("Unable to open skin INI-file"), std::string::npos) << message_boxes();
    install_default_skin();
    tick();
    ASSERT_EQ(demon::status_window_count(), 1);
    // A pass that finds every record shown makes no window more.
    tick();
    EXPECT_EQ(demon::status_window_count(), 1);
}

// A port whose skin fails to parse is tried again at every pass, and the
// skin was parsed and reported at each: a skin of 20,000 sections kept the
// program at half a core. It is parsed again once it changed, or when the
// skins are loaded afresh.
TEST_F(status_list, a_skin_that_fails_to_parse_is_parsed_again_only_once_it_changed)
{
    skin_for(u"Ethernet", "big", 120, 40);
    const std::filesystem::path ini = install_file(u"big") / "net.ini";
    std::string sections;
    for (int i = 0; i < 300; ++i) sections += "[disp" + std::to_string(i) + "]\nvalue=open\nmethod=fader\ntarget=x\n";
    tray_test::write_file(ini, "[All]\nVersion=tumoskin v2.0\nName=big\nBackground=bg.bmp\n" + sections);
    auto parses = [&] {
        flush_traces();
        size_t n = 0;
        for (size_t at = trace.find("Error reading skin for Ethernet"); at != std::string::npos;
             at = trace.find("Error reading skin for Ethernet", at + 1))
            ++n;
        return n;
    };
    set_port(0, u"Ethernet");
    for (int pass = 0; pass < 10; ++pass) tick();
    EXPECT_EQ(demon::status_window_count(), 0);
    EXPECT_EQ(parses(), 1u) << trace;
    // The skins loaded afresh: parsed once more.
    demon::clear_status_windows();
    for (int pass = 0; pass < 10; ++pass) tick();
    EXPECT_EQ(demon::status_window_count(), 0);
    EXPECT_EQ(parses(), 2u);
    // Mended: the next pass loads it.
    tray_test::write_file(ini, "[All]\nVersion=tumoskin v1.0\nName=big\nBackground=bg.bmp\n\n" + sections);
    tick();
    ASSERT_EQ(demon::status_window_count(), 1);
    EXPECT_EQ(window(0)->skin_name, u"big");
    EXPECT_EQ(window(0)->bindings.size(), 300u);
    EXPECT_EQ(parses(), 2u);
}

TEST_F(status_list, a_reload_replaces_the_window_in_place_with_the_new_skin)
{
    skin_for(u"Wi-Fi", "blue", 120, 40);
    set_port(0, u"Ethernet");
    set_port(1, u"Wi-Fi");
    tick();
    ASSERT_EQ(demon::status_window_count(), 2);
    const demon::window_ref old = window(0);
    demon::reload_status_window(u"Ethernet", u"blue\\net.ini");
    ASSERT_EQ(demon::status_window_count(), 2);
    const demon::window_ref w = window(0);
    EXPECT_NE(w, old);
    EXPECT_EQ(w->skin_name, u"blue");
    EXPECT_EQ(w->status, &info(0));
    EXPECT_EQ(demon::port_name_by_index(1), u"Wi-Fi");
    // A port without a window: nothing.
    demon::reload_status_window(u"LTE", u"blue\\net.ini");
    EXPECT_EQ(demon::status_window_count(), 2);
    run_fast(400);
    EXPECT_TRUE(w->is_visible());
}

TEST_F(status_list, missing_keys_keep_their_defaults_and_present_ones_are_read)
{
    struct row {
        std::string file;
        int32_t autoarrange, click_through, click_through_time;
        bool hide, per_monitor, lock, metro;
    } rows[] = {
        {"", 1, 0, 3, true, true, false, true},
        {"hide_on_fullscreen=0\n", 1, 0, 3, false, true, false, true},
        {"autoarrange=3\nclick_through=2\nclick_through_time=5\nper_monitor_fullscreen=0\nwindow_lock=7\n"
         "show_on_metro_apps=0\n",
         3, 2, 5, true, false, true, false},
    };
    for (const row& r : rows) {
        demon::reset_status_window_settings();
        const std::u16string file = demon::tray().user_dir + u"settings.ini";
        tray_test::write_file(tray_test::host_path(file), "[All]\n" + r.file);
        cl::cached_ini ini;
        ini.set_file(file, false);
        demon::load_status_window_settings(ini);
        const demon::status_window_settings& s = demon::window_settings();
        EXPECT_EQ(s.autoarrange, r.autoarrange) << r.file;
        EXPECT_EQ(s.click_through, r.click_through) << r.file;
        EXPECT_EQ(s.click_through_time, r.click_through_time) << r.file;
        EXPECT_EQ(s.hide_on_fullscreen, r.hide) << r.file;
        EXPECT_EQ(s.per_monitor_fullscreen, r.per_monitor) << r.file;
        EXPECT_EQ(s.window_lock, r.lock) << r.file;
        EXPECT_EQ(s.show_on_metro_apps, r.metro) << r.file;
        EXPECT_EQ(s.user_ini.load(), &ini);
        ini.close();
    }
    demon::reset_status_window_settings();
}

TEST_F(status_list, the_shaping_state_is_two_as_soon_as_one_active_port_shapes)
{
    set_port(0, u"Ethernet");
    set_port(1, u"Wi-Fi");
    set_port(2, u"LTE");
    tick();
    ASSERT_EQ(demon::status_window_count(), 3);
    EXPECT_TRUE(demon::any_port_active());
    struct row {
        int32_t a, b, c;
        int32_t state;
    } rows[] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {1, 2, 0, 2}, {2, 0, 1, 2}, {0, 0, 2, 2}};
    for (const row& r : rows) {
        info(0).ts_state = r.a;
        info(1).ts_state = r.b;
        info(2).ts_state = r.c;
        EXPECT_EQ(demon::shaping_state_of_ports(), r.state) << r.a << r.b << r.c;
    }
    // A record that is no longer active does not count.
    info(0).ts_state = 0;
    info(1).ts_state = 1;
    info(2).ts_state = 2;
    info(2).stat_info_used = false;
    EXPECT_EQ(demon::shaping_state_of_ports(), 1);
    web::stat_info copy;
    demon::status_record_by_index(1, copy);
    EXPECT_EQ(copy.ts_state, 1);
    EXPECT_EQ(std::u16string(copy.conn_name), u"Wi-Fi");
}

TEST_F(status_list, a_window_that_goes_releases_its_record)
{
    set_port(0, u"Ethernet");
    info(0).window_open = 1;
    tick();
    tick();
    ASSERT_EQ(demon::status_window_count(), 1);
    EXPECT_EQ(info(0).window_opened, 1);
    info(0).stat_info_used = false;
    tick();
    EXPECT_EQ(demon::status_window_count(), 0);
    EXPECT_EQ(info(0).window_opened, 0);
}

TEST_F(status_list, settings_pages_keep_the_display_of_hidden_windows_running_until_they_let_go)
{
    set_port(0, u"Ethernet");
    set_port(1, u"Wi-Fi");
    tick();
    ASSERT_EQ(demon::status_window_count(), 2);
    demon::open_status_window_by_name(u"Wi-Fi");
    run_fast(400);
    const demon::window_ref hidden = window(0), shown = window(1);
    ASSERT_TRUE(shown->is_visible());
    ASSERT_FALSE(hidden->is_visible());
    EXPECT_FALSE(demon::all_status_windows_open());
    EXPECT_EQ(shown->refresh_users, 1);
    EXPECT_EQ(hidden->refresh_users, 0);

    // A settings page asks for the values of both windows.
    demon::port_disp_timer(0, true);
    demon::port_disp_timer(1, true);
    EXPECT_EQ(hidden->refresh_users, 1);
    EXPECT_NE(hidden->refresh_job.load(), nullptr);
    EXPECT_EQ(shown->refresh_users, 2);
    demon::port_disp_timer(1, false);
    EXPECT_EQ(shown->refresh_users, 1);
    demon::port_disp_timer(7, true);   // no window there: nothing
    // The page's object goes: only the shown window keeps its refresh.
    demon::port_disp_timer(0, true);
    demon::remember_open_windows();
    EXPECT_EQ(hidden->refresh_users, 0);
    EXPECT_EQ(hidden->refresh_job.load(), nullptr);
    EXPECT_EQ(shown->refresh_users, 1);
    EXPECT_NE(shown->refresh_job.load(), nullptr);

    // Opening by a position that names no window opens them all.
    demon::status_window_open(-1, true);
    run_fast(400);
    EXPECT_TRUE(demon::all_status_windows_open());
    demon::close_status_window_by_name(u"Ethernet");
    run_fast(400);
    EXPECT_FALSE(hidden->is_visible());
    EXPECT_TRUE(shown->is_visible());
}

TEST(status_text, skin_descriptions_split_at_the_first_bar)
{
    EXPECT_TRUE(demon::wstr_iequal(u"Net.INI", u"net.ini"));
    EXPECT_FALSE(demon::wstr_iequal(u"net.ini", u"net.in"));
    struct row {
        std::u16string text, before, after;
    } rows[] = {{u"Dark|  a skin  ", u"Dark", u"a skin"}, {u"Plain", u"Plain", u""}, {u"|x|y", u"", u"x|y"}};
    for (const row& r : rows) {
        EXPECT_EQ(demon::skin_desc_before_bar(r.text), r.before);
        EXPECT_EQ(demon::skin_desc_after_bar(r.text), r.after);
    }
}

}  // namespace
