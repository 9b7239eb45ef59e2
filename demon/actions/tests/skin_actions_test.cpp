// skin_actions_test.cpp: the active area's keys (directory shortcuts,
// language choice of the target, action words), its actions run by clicks
// on the slow timer (programs and pages, the console, driver commands,
// toggles, waiting user messages), and the user-message variables of a
// value pass.
#include <gtest/gtest.h>

#include <future>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/strutil/edit.h"
#include "common/time/tick.h"
#include "demon/actions/skin_actions.h"
#include "demon/actions/tests/skin_window_fixture.h"
#include "demon/main/driver_link.h"
#include "demon/main/status_windows.h"

namespace {

using action_test::tray_skin_window;
using tray_test::count;

// Covers which texts count as a shortcut: the backslash after the letter may be missing, a "~p" at
// the very end or a lone "~" stays, and the letter's case matters, so "~P" gives the install
// folder. The folders end in a backslash themselves, which is why the one after the letter is
// swallowed.
TEST_F(tray_skin_window, directory_shortcuts_expand_once_each)
{
    demon::tray_state& t = demon::tray();
    const std::u16string data = t.data_dir, install = t.install_dir;
    struct row {
        std::u16string in, out;
    } rows[] = {
        {u"~p\\x.txt", data + u"x.txt"},
        {u"~px.txt", data + u"x.txt"},
        {u"a ~p", u"a ~p"},
        {u"~P\\x", install + u"x"},
        {u"~u\\y ~p\\z", t.user_dir + u"y " + data + u"z"},
        {u"~", u"~"},
    };
    for (const row& r : rows) EXPECT_EQ(demon::expand_directory_shortcuts(r.in), r.out);
    // A folder that holds a shortcut itself is inserted once.
    t.install_dir = u"C:\\a~i\\~x\\";
    // The inserted folder contains "~i\\" and "~x\\", which a scan starting over would expand
    // again without end. The final "~i" has nothing after it and stays.
    EXPECT_EQ(demon::expand_directory_shortcuts(u"~i\\k.exe ~i"), u"C:\\a~i\\~x\\k.exe ~i");
    // The tray state is shared, so the folder is put back for whatever uses it next.
    t.install_dir = install;
}

// The rows fix the order of choice. 1031 is 0x407 and matches "1031:" exactly; 2055 is 0x807 and
// shares only the low byte, so it takes "7:". An exact match wins even behind a low-byte one, and
// a low-byte match wins over an item without a prefix. If nothing fits, "5:e.htm" still gives its
// text without the number. Quotes protect a comma, empty items are skipped, and "x:1" has no
// digits in front, so it keeps its colon.
TEST(language_target, items_are_chosen_by_the_language_and_lose_their_prefix)
{
    struct row {
        std::u16string target;
        uint32_t language;
        std::u16string chosen;
    } rows[] = {
        {u"1031:a.htm,7:b.htm,c.htm", 1031, u"a.htm"},
        {u"1031:a.htm,7:b.htm,c.htm", 2055, u"b.htm"},
        {u"1031:a.htm,7:b.htm,c.htm", 1033, u"c.htm"},
        {u"7:b.htm,1031:a.htm", 1031, u"a.htm"},
        {u"c.htm,9: d.htm", 1033, u"d.htm"},
        {u"5:e.htm", 1033, u"e.htm"},
        {u" , \"x, y\" ,, 12 :z ", 1033, u"x, y"},
        {u"", 1033, u""},
        {u"x:1", 1033, u"x:1"},
    };
    for (const row& r : rows)
        EXPECT_EQ(demon::resolve_language_target(r.target, r.language), r.chosen)
            << std::string(r.target.begin(), r.target.end()) << " " << r.language;
    // Both flags start true, so the false exact further down shows that the function writes it
    // instead of leaving the caller's value.
    bool any = true, exact = true;
    EXPECT_FALSE(demon::match_language_prefix(u"12", 12, any, exact));
    // 0x40C has the low byte 12, so "12" matches the language family but not the language 1036
    // itself. Blanks and tabs before the colon are allowed.
    EXPECT_TRUE(demon::match_language_prefix(u"12 \t:", 0x40C, any, exact));
    EXPECT_TRUE(any);
    EXPECT_FALSE(exact);
    // "$l" runs up to the first other "$"; a prefix holding "$l" is inserted once.
    EXPECT_EQ(demon::replace_language_prefix(u"a$lb$Lc$x$l", u"de/"), u"ade/bde/c$x$l");
    // The replacement is "$l" itself, so a scan that looked at inserted text again would never
    // end.
    EXPECT_EQ(demon::replace_language_prefix(u"$l$l", u"$l"), u"$l$l");
    EXPECT_EQ(demon::replace_language_prefix(u"a$", u"x"), u"a$");
}

// Skin files come from anywhere: random keys end and keep to their text.
TEST_F(tray_skin_window, random_keys_expand_and_resolve_safely)
{
    // Mostly characters with a meaning for the three functions, so that random texts often form
    // shortcuts, prefixes, quotes and list items, whole or broken off.
    const char16_t alphabet[] = {u'~', u'p', u'u', u'\\', u'$', u'l', u'L', u',', u'"', u':', u'7', u' ', u'x'};
    // A fixed seed gives the same texts on each run, so a failure can be repeated.
    uint32_t seed = 777;
    for (int round = 0; round < 2000; ++round) {
        std::u16string text;
        // Lengths run from 0 to 40, which includes the empty text.
        for (size_t i = 0; i < size_t(round % 41); ++i) {
            seed = seed * 1103515245 + 12345;
            text += alphabet[(seed >> 16) % std::size(alphabet)];
        }
        const std::u16string expanded = demon::expand_directory_shortcuts(text);
        // A shortcut takes at least two characters, so a text holds at most size / 2 of them. The
        // bound allows 64 characters for each inserted folder on top of the text itself.
        EXPECT_LE(expanded.size(), text.size() / 2 * 64 + text.size());
        const std::u16string replaced = demon::replace_language_prefix(text, u"$l~");
        // Two characters become three at most, so the result stays under twice the length. The
        // replacement holds "$l" on purpose: expanding it again would break the bound or never
        // finish.
        EXPECT_LE(replaced.size(), text.size() * 2);
        const std::u16string chosen = demon::resolve_language_target(replaced, 1031);
        // Choosing an item only removes text, so the result can't be longer than the list it came
        // from.
        EXPECT_LE(chosen.size(), replaced.size());
    }
}

TEST_F(tray_skin_window, action_words_are_taken_in_any_case_and_unknown_ones_fail_the_skin)
{
    // The keys carry stray blanks and mixed case: action and target must come out trimmed, and the
    // capital H in the flags must count like "h".
    ASSERT_TRUE(load("[disp_a]\nmethod=activearea\nrect=0,0,10,10\naction= KEZCMD \ntarget= tsclear \n"
                     "flags=Hc\nparameters= ~p\\x.txt \ndirectory= d \n"));
    auto& a = element<demon::speed_disp_activearea>(u"disp_a");
    EXPECT_EQ(a.action, u"kezcmd");
    EXPECT_EQ(a.target, u"tsclear");
    EXPECT_EQ(a.parameters, demon::tray().data_dir + u"x.txt");
    EXPECT_EQ(a.directory, u"d");
    EXPECT_TRUE(a.hidden);
    EXPECT_TRUE(a.in_data_dir);
    EXPECT_EQ(a.port_name, u"Port");
    // The canonical form of each known word is its lower-case spelling, so lowering the input
    // gives the expected result.
    for (const char16_t* word : {u"none", u"Exec", u"minimize", u"toggle", u"change_skin", u"show_message",
                                 u"OPEN_CONSOLE"})
        EXPECT_EQ(demon::speed_disp_activearea::translate_name(word), cl::to_lower_w(word));

    // The unknown word makes read_params throw. The test looks for the error's text in the trace
    // and for the element's absence from the window.
    load("[disp_a]\nmethod=activearea\nrect=0,0,10,10\naction=foo\n");
    flush_traces();
    EXPECT_NE(trace.find("Unknown action"), std::string::npos) << trace;
    EXPECT_EQ(window->find_element(u"disp_a"), nullptr);
}

TEST_F(tray_skin_window, a_driver_command_reaches_the_driver)
{
    // The fake device has to exist before the driver link is opened, since the link connects to
    // it.
    drvcall_test::fake_control_device device;
    device.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u"ok"); };
    ASSERT_TRUE(demon::tray_driver().open(demon::tray_device_name));
    ASSERT_TRUE(load("[disp_a]\nmethod=activearea\nrect=0,0,10,10\naction=kezcmd\ntarget=tsclear\n"));
    auto& a = element<demon::speed_disp_activearea>(u"disp_a");
    // Pressing only changes the area's state; the click that follows queues the action. The driver
    // must end up with exactly one command, so the press may not send one as well.
    a.on_mouse(5, 5, skin::mouse_down);
    EXPECT_EQ(a.state, skin::area_pressed);
    a.on_mouse(5, 5, skin::mouse_click);
    // The click returns before the command is sent, so the slow timer's jobs must run before the
    // device is checked.
    run_slow_jobs();
    EXPECT_EQ(device.commands(), std::vector<std::u16string>{u"tsclear"});
}

TEST_F(tray_skin_window, a_click_while_the_action_is_pending_is_ignored)
{
    ASSERT_TRUE(load("[disp_a]\nmethod=activearea\nrect=0,0,10,10\naction=exec\ntarget=C:\\k.exe\n"));
    auto& a = element<demon::speed_disp_activearea>(u"disp_a");
    // The slow timer is busy until the clicks are in.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    cl::timer_handle blocker{nullptr};
    // This job occupies the slow timer until the promise is kept, so the action queued by the
    // first click can't start before the second click arrives.
    cl::add_timer(&cl::slow_timer, &blocker, [&] { busy.set_value(); released.wait(); }, 0, cl::timer_one_shot);
    // Waits until the blocking job is really running; otherwise the clicks could get in ahead of
    // it.
    busy.get_future().wait();
    a.on_click();
    a.on_click();
    release.set_value();
    run_slow_jobs();
    // A second round gives a wrongly queued extra action the chance to show up in the log.
    run_slow_jobs();
    // Compares the whole log, so a second start would fail the test.
    EXPECT_EQ(shell_log(), "verb open file C:\\k.exe parameters  directory  show 1 answer 0\n");
    // Once the action has run, the area accepts clicks again. Running it also returns a pressed
    // area to normal, which the last check confirms.
    a.set_state(skin::area_pressed);   // a later click runs again, and the pressed state ends
    a.on_click();
    run_slow_jobs();
    EXPECT_EQ(count(shell_log(), "C:\\k.exe"), 2u);
    EXPECT_EQ(a.state, skin::area_normal);
}

TEST_F(tray_skin_window, exec_opens_sites_local_pages_and_programs)
{
    demon::branding().url_param_suffix = u"?s=1";
    ASSERT_TRUE(load("[disp_www]\nmethod=activearea\nrect=0,0,10,10\naction=exec\ntarget=www.x.org\n"
                     "[disp_maker]\nmethod=activearea\nrect=0,0,10,10\naction=exec\ntarget=HTTPS://www.Tumo.com/a\n"
                     "[disp_dlg]\nmethod=activearea\nrect=0,0,10,10\naction=exec\ntarget=_Start_Dlg\n"
                     "parameters=\"C:\\pages\\prefs.HTM\"\n"
                     "[disp_short]\nmethod=activearea\nrect=0,0,10,10\naction=exec\ntarget=_start_dlg\nparameters=htm\n"
                     "[disp_prog]\nmethod=activearea\nrect=0,0,10,10\naction=exec\ntarget=k.exe\nflags=ch\n"
                     "directory=w\\\n"
                     "[disp_root]\nmethod=activearea\nrect=0,0,10,10\naction=exec\ntarget=k.exe\nparameters=-a\n"
                     "directory=C:\\\n"));
    // Calls the action directly, so neither clicks nor the slow timer are involved.
    for (const char16_t* name : {u"disp_www", u"disp_maker", u"disp_dlg", u"disp_short", u"disp_prog", u"disp_root"})
        element<demon::speed_disp_activearea>(name).execute_action_proc();
    flush_traces();
    EXPECT_EQ(count(trace, "open url \"http://www.x.org\"\n"), 1u) << trace;
    // The domain is recognised in any case, while the address itself keeps its spelling.
    EXPECT_EQ(count(trace, "open url \"HTTPS://www.Tumo.com/a?s=1\"\n"), 1u) << trace;
    // Only the file name of the quoted path is used, on the local web server, and its case is
    // kept.
    EXPECT_EQ(count(trace, "open url \"http://localhost:1487/korvalune/prefs.HTM\"\n"), 1u) << trace;
    const std::u16string data = demon::tray().data_dir;
    // "htm" alone is no page name, so the target goes to the shell like an ordinary program.
    EXPECT_NE(shell_log().find("verb open file _start_dlg parameters htm directory  show 1"), std::string::npos)
        << shell_log();
    // The flags "ch" put the directory below the data folder and hide the program (show 0). The
    // backslash at the end of "w\\" is dropped.
    EXPECT_NE(shell_log().find("verb open file k.exe parameters  directory " + std::string(data.begin(), data.end()) +
                               "w show 0"),
              std::string::npos)
        << shell_log();
    // A drive root keeps its backslash, because "C:" alone would mean the current directory of
    // that drive.
    EXPECT_NE(shell_log().find("verb open file k.exe parameters -a directory C:\\ show 1"), std::string::npos)
        << shell_log();
}

// The console is opened three times. With no remembered dialog it is console.htm, with "advanced"
// stored it is text-console.htm, and once the matching .tuhta file exists it runs through mshta
// instead of the browser.
TEST_F(tray_skin_window, the_console_opens_its_hta_page_or_the_browser)
{
    demon::tray_state& t = demon::tray();
    demon::open_console();
    t.global_ini.put_string(u"All", u"last_console_dialog", u"advanced", false);
    demon::open_console();
    flush_traces();
    EXPECT_EQ(count(trace, "open url \"http://localhost:1487/korvalune/console.htm\"\n"), 1u) << trace;
    EXPECT_EQ(count(trace, "open url \"http://localhost:1487/korvalune/text-console.htm\"\n"), 1u) << trace;
    // Written only after the first two calls, because the file's presence alone decides between
    // the browser and the application page.
    tray_test::write_file(tray_test::host_path(t.data_dir + u"pub\\text-console.tuhta"), "<html/>");
    ASSERT_TRUE(load("[disp_c]\nmethod=activearea\nrect=0,0,10,10\naction=open_console\n"));
    element<demon::speed_disp_activearea>(u"disp_c").execute_action_proc();
    EXPECT_NE(shell_log().find("mshta.exe parameters \"" + std::string(t.data_dir.begin(), t.data_dir.end()) +
                               "pub\\text-console.tuhta\""),
              std::string::npos)
        << shell_log();
}

TEST_F(tray_skin_window, show_message_runs_the_oldest_waiting_message)
{
    ASSERT_TRUE(load("[disp_m]\nmethod=activearea\nrect=0,0,10,10\naction=show_message\n"
                     "[disp_gone]\nmethod=activearea\nrect=0,0,10,10\naction=minimize\n"));
    auto& a = element<demon::speed_disp_activearea>(u"disp_m");
    // With no message waiting, the action must start nothing, and the empty log below confirms it.
    a.execute_action_proc();   // nothing waits: only the recount
    run_slow_jobs();
    EXPECT_EQ(shell_log(), "");
    // Marks the indicator as just seen before the messages arrive. The count of 2 below shows that
    // both wait instead of running at once.
    demon::set_indicator_seen_tick(cl::tick_count());
    demon::handle_add_msg(u"3 C:\\first.txt");
    // After the path come the parameters (empty here), the directory and the show value, which
    // return in the log as "directory C:\\w show 0".
    demon::handle_add_msg(u"3 C:\\second.txt \"\" C:\\w 0");
    ASSERT_EQ(demon::message_kind_count(3), 2);
    a.on_click();
    run_slow_jobs();
    // The area keeps a separate job for messages it has taken over, so one round may cover only
    // the action itself.
    run_slow_jobs();
    // Matching the whole log proves that one click runs only the older message; the second still
    // waits.
    EXPECT_EQ(shell_log(), "verb open file C:\\first.txt parameters  directory  show 1 answer 0\n");
    EXPECT_EQ(demon::message_kind_count(3), 1);
    // The stored counter rises by one for each message run, so it reads 1 here and 2 after the
    // second click.
    EXPECT_EQ(demon::tray().global_ini.get_int(u"All", u"msg_out_cnt", 0), 1);
    a.on_click();
    run_slow_jobs();
    run_slow_jobs();
    EXPECT_NE(shell_log().find("verb open file C:\\second.txt parameters  directory C:\\w show 0"), std::string::npos)
        << shell_log();
    EXPECT_EQ(demon::messages_available(), 0);
    EXPECT_EQ(demon::tray().global_ini.get_int(u"All", u"msg_out_cnt", 0), 2);
    // The port has no window in the list: minimize does nothing.
    element<demon::speed_disp_activearea>(u"disp_gone").execute_action_proc();
}

TEST_F(tray_skin_window, change_skin_reloads_on_the_windows_thread)
{
    ASSERT_TRUE(load("[disp_s]\nmethod=activearea\nrect=0,0,10,10\naction=change_skin\nparameters=other\\net.ini\n"));
    ASSERT_TRUE(window->create_screen_window());
    // Static, so the observer can reach it without capturing anything; cleared because it would
    // outlive a repeated run.
    static std::vector<std::u16string> reloads;
    reloads.clear();
    demon::set_reload_observer([](std::u16string_view port, std::u16string_view skin) {
        reloads.push_back(std::u16string(port) + u"|" + std::u16string(skin));
    });
    element<demon::speed_disp_activearea>(u"disp_s").on_click();
    run_slow_jobs();
    // The slow timer has already run the action by now, so an empty list proves that the reload
    // was handed over and not done on the timer's thread.
    EXPECT_TRUE(reloads.empty()) << "the reload waits for the window's thread";
    pump();
    // The observer is removed before the comparison, so it is gone whatever the result.
    demon::set_reload_observer(nullptr);
    EXPECT_EQ(reloads, std::vector<std::u16string>{window->window_name + u"|other\\net.ini"});
}

TEST_F(tray_skin_window, toggle_switches_the_named_elements)
{
    ASSERT_TRUE(load("[disp_t]\nmethod=activearea\nrect=0,0,10,10\naction=toggle\ntarget=disp_x, disp_y\n"
                     "[disp_x]\nmethod=activearea\nrect=20,0,30,10\naction=none\n"
                     "[disp_y]\nmethod=activearea\nrect=30,0,40,10\naction=none\ntarget=$l\n"));
    // For toggle the comma separates element names, not languages, so the target must stay whole.
    // Choosing one item would leave disp_y untouched.
    EXPECT_EQ(element<demon::speed_disp_activearea>(u"disp_t").target, u"disp_x, disp_y");
    element<demon::speed_disp_activearea>(u"disp_t").execute_action_proc();
    EXPECT_FALSE(element<demon::speed_disp_activearea>(u"disp_x").on);
    EXPECT_FALSE(element<demon::speed_disp_activearea>(u"disp_y").on);
}

// Each activate element switches its target on while the value lies between min and max, so the
// areas' states reveal the values: a needs msg_avail to be 1 and b needs msg3 to be 2.
TEST_F(tray_skin_window, the_value_pass_gives_the_message_variables)
{
    ASSERT_TRUE(load("[disp_avail]\nmethod=activate\nvalue=msg_avail\nmin=1\nmax=1\ntarget=disp_a\n"
                     "[disp_kind]\nmethod=activate\nvalue=msg3\nmin=2\nmax=2\ntarget=disp_b\n"
                     "[disp_a]\nmethod=activearea\nrect=0,0,10,10\naction=none\n"
                     "[disp_b]\nmethod=activearea\nrect=10,0,20,10\naction=none\n"));
    auto& a = element<demon::speed_disp_activearea>(u"disp_a");
    auto& b = element<demon::speed_disp_activearea>(u"disp_b");
    window->click_through = true;
    window->refresh_values();
    EXPECT_FALSE(a.on);
    EXPECT_FALSE(b.on);
    EXPECT_EQ(demon::indicator_seen_tick(), 0u);   // a window that lets clicks through shows no indicator
    window->click_through = false;
    window->refresh_values();
    EXPECT_NE(demon::indicator_seen_tick(), 0u);
    // The leading 2 is the kind counted from 0, which the skin sees as msg3.
    demon::handle_add_msg(u"2 C:\\a.txt");
    demon::handle_add_msg(u"2 C:\\b.txt");
    window->refresh_values();
    // Two messages wait and yet a range of 1 to 1 matches, so msg_avail only tells whether there
    // are any, not how many.
    EXPECT_TRUE(a.on);
    EXPECT_TRUE(b.on);
    // The messages were counted by the value pass but not run.
    EXPECT_EQ(shell_log(), "");
}

// In the first address the suffix has to stand before "#download", since whatever follows the "#"
// is a fragment and not part of the query.
TEST_F(tray_skin_window, the_skin_pages_carry_the_url_suffix)
{
    ASSERT_TRUE(load_language_files());
    demon::branding().url_param_suffix = u"?s=1";
    demon::open_download_skins_url();
    demon::open_make_own_skin_url();
    demon::open_preview_skins_url();
    demon::open_logitech_help_url();
    flush_traces();
    for (const char* url : {"https://www.tumo.com/skins/?s=1#download", "https://www.tumo.com/skins/make/?s=1",
                            "https://www.tumo.com/skins/preview/?s=1", "https://www.tumo.com/logitech/?s=1"})
        EXPECT_EQ(count(trace, "open url \"" + std::string(url) + "\"\n"), 1u) << url << "\n" << trace;
}

}  // namespace
