// menu_actions_test.cpp: the operations of the tray menu's items: the
// recalibration question and the driver commands, the pages opened, the
// preferences' three ways, the news switch, the about box and the warning
// boxes of programs that do not start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "demon/menus/tests/menu_fixture.h"

namespace {

using menu_test::tray_menus;
using tray_test::count;

TEST_F(tray_menus, recalibration_asks_first_and_needs_the_driver)
{
    // Closing the box (the recorder's No) sends nothing.
    ASSERT_TRUE(open_driver());
    demon::menu_recalibrate();
    EXPECT_TRUE(sent().empty());
    // The answer is kept in a file, so it holds for the later boxes of this test as well.
    answer_boxes(gui::idyes);
    demon::menu_recalibrate();
    // The three driver commands travel as one text, joined by semicolons, so the device records a
    // single command.
    EXPECT_EQ(sent(), std::vector<std::u16string>{u"tsclear;pingboot;burst"});
    // Both calls showed the box, the refused one too. In Win32 terms 0x00010004 is MB_YESNO (4)
    // with MB_SETFOREGROUND (0x10000).
    EXPECT_EQ(count(message_boxes(), "box 0x00010004 answer"), 2u) << message_boxes();
    EXPECT_NE(message_boxes().find("Go on?"), std::string::npos);

    // The boxes would still be answered with Yes, so nothing but the closed driver can keep the
    // two calls from sending. The count stays at the one command from before.
    demon::tray_driver().close();
    demon::menu_recalibrate();
    demon::menu_test_pings();
    EXPECT_EQ(sent().size(), 1u);
}

TEST_F(tray_menus, test_pings_are_sent_only_with_the_driver_open)
{
    demon::menu_test_pings();
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(open_driver());
    demon::menu_test_pings();
    // The comparison covers the whole record, so it also proves that the call before the driver
    // was opened sent nothing late.
    EXPECT_EQ(sent(), std::vector<std::u16string>{u"send_pings"});
}

TEST_F(tray_menus, the_pages_open_their_branding_or_language_addresses)
{
    // Called before the driver is open, the guide has no parameter to ask for, and its address
    // ends in a bare "?".
    demon::open_speed_guide();
    ASSERT_TRUE(open_driver());
    // The driver's answer ends in a newline, which must not reach the address: the trace is
    // searched for "?x=1" followed directly by the closing quote.
    reply(u"@url_param", u"x=1\n");
    demon::open_speed_guide();
    demon::open_main_url();
    // The main page and the speed test are each opened twice, before and after their address is
    // overridden. As every address must appear exactly once, the second call has to use the new
    // one.
    demon::branding().oem_url = u"http://oem.example/";
    demon::open_main_url();
    demon::open_speed_test();
    demon::tray().global_ini.put_string(u"All", u"speed_test_url", u"http://speed.example/t", false);
    demon::open_speed_test();
    demon::open_documentation();
    demon::open_upgrade_page();
    demon::open_other_languages_url();
    demon::open_current_connections();
    flush_traces();
    // The quotes in the patterns keep the counts apart: without them "speedguide/?" would also
    // match the address with x=1, and the main page would match every other page of the site.
    for (const char* url : {"https://www.tumo.com/speedguide/?\"", "https://www.tumo.com/speedguide/?x=1\"",
                            "\"https://www.tumo.com/\"", "http://oem.example/", "https://www.tumo.com/speedtest/",
                            "http://speed.example/t", "https://www.tumo.com/documentation/",
                            "https://www.tumo.com/download/", "https://www.tumo.com/languages/",
                            "http://localhost:1487/korvalune/console.htm"})
        EXPECT_EQ(count(trace, url), 1u) << url << "\n" << trace;
    // The guide asked for the parameter only in the call made with the driver open; no other page
    // sends a command.
    EXPECT_EQ(sent(), std::vector<std::u16string>{u"@url_param"});
}

TEST_F(tray_menus, preferences_use_the_html_application_when_present)
{
    // The file is not there yet, so the local web page opens in the browser.
    demon::open_preferences();
    flush_traces();
    EXPECT_EQ(count(trace, "open url \"http://localhost:1487/korvalune/preferences.htm\"\n"), 1u) << trace;
    const std::u16string data = demon::tray().data_dir;
    tray_test::write_file(tray_test::host_path(data + u"pub\\preferences.tuhta"), "<html/>");
    demon::open_preferences();
    flush_traces();
    // The trace keeps growing over the test, so a count that stays at 1 means the second call took
    // the other way.
    EXPECT_EQ(count(trace, "preferences.htm\""), 1u) << "the browser was not used again";
    const std::string shell = tray_test::read_file(root.path() / "shell_execute.log");
    // The path is handed to mshta.exe in quotes, so that a folder name with spaces stays one
    // parameter.
    EXPECT_NE(shell.find("mshta.exe parameters \"" + std::string(data.begin(), data.end()) + "pub\\preferences.tuhta\""),
              std::string::npos)
        << shell;
}

TEST_F(tray_menus, the_news_switch_goes_from_absent_to_0_1_0)
{
    cl::cached_ini& user = demon::tray().user_ini;
    std::vector<std::u16string> values;
    for (int i = 0; i < 3; ++i) {
        demon::toggle_check_for_news();
        std::u16string v;
        user.get_string(u"update", u"check_for_news", v);
        values.push_back(v);
    }
    // An absent value counts as on, so the first switch writes "0" rather than "1"; after that the
    // two values alternate.
    EXPECT_EQ(values, (std::vector<std::u16string>{u"0", u"1", u"0"}));
}

TEST_F(tray_menus, the_about_box_names_the_version_and_the_addresses)
{
    const std::u16string text = demon::about_box_text();
    EXPECT_TRUE(text.starts_with(u"Korvalune v13.10.3004 (Win10)\n\nFaster Internet with Traffic Shaping!\n\nWeb: "));
    const size_t list = text.find(u"Local Address(es):\n");
    ASSERT_NE(list, std::u16string::npos);
    // IPv4 addresses (with dots) come before the others, one per line.
    bool other_seen = false;
    // The heading "Local Address(es):\n" is 19 characters long, so the scan starts at the first
    // address. The addresses are the machine's own, so only their form and order can be checked.
    // Each line, the last included, must end in a newline; without any address the loop does not
    // run.
    for (size_t at = list + 19; at < text.size();) {
        const size_t end = text.find(u'\n', at);
        ASSERT_NE(end, std::u16string::npos);
        // An IPv6 address contains colons and an IPv4 address does not. Once a line with a colon
        // was seen, a later one without fails the order check.
        const bool v4 = text.substr(at, end - at).find(u':') == std::u16string::npos;
        EXPECT_FALSE(v4 && other_seen);
        other_seen |= !v4;
        at = end + 1;
    }
    demon::branding().oem_show_about = false;
    // The branding switch removes the slogan and the web address, while the version line and the
    // address list stay.
    EXPECT_TRUE(demon::about_box_text().starts_with(u"Korvalune v13.10.3004 (Win10)\n\nLocal Address(es):\n"));
    demon::show_about_box();
    EXPECT_NE(message_boxes().find("box 0x00010040 answer 1"), std::string::npos) << message_boxes();
}

TEST_F(tray_menus, the_console_starts_in_the_install_folder_and_missing_programs_are_reported)
{
    // On a real desktop the console would open a visible terminal, and no terminal.log would be
    // there to read.
    if (const char* gui = std::getenv("KORVALUNE_GUI"); gui && std::string(gui) == "x11")
        GTEST_SKIP() << "the desktop's terminal would open";
    // The command interpreter starts (headless, its start is recorded).
    demon::cmd_console_thread();
    const std::string started = tray_test::read_file(root.path() / "terminal.log");
    EXPECT_EQ(started, "\"C:\\Windows\\System32\\cmd.exe\"  directory " +
                           std::string(install_dir.begin(), install_dir.end()) + "\n");
    EXPECT_EQ(message_boxes(), "");

    // Elevation through the shell (a user without administrator rights)
    // fails as a missing file does.
    tray_test::write_file(root.path() / "shell_execute_answer", "2\n");
    demon::start_virtual_wifi_setup();
    // Without its folder the console cannot start either.
    std::filesystem::remove_all(install_file(u""));
    demon::cmd_console_thread();
    // The boxes are read once, after both failures, so the two searches below do not depend on
    // their order.
    const std::string boxes = message_boxes();
    EXPECT_NE(boxes.find("box 0x00010030 answer 1 title Korvalune v13.10\nThe Korvalune setup program was not found"),
              std::string::npos)
        << boxes;
    EXPECT_NE(boxes.find("box 0x00010030 answer 1 title Korvalune v13.10\nThe command console could not be started."),
              std::string::npos)
        << boxes;
}

// The setup program starts from the install folder with its Wi-Fi option,
// through the shell's elevation for a user without administrator rights.
TEST_F(tray_menus, virtual_wifi_setup_starts_setup_with_its_option)
{
    tray_test::write_file(install_file(u"setup.exe"), "#!/bin/sh\necho \"$@\" > started.txt\n");
    demon::start_virtual_wifi_setup();
    EXPECT_EQ(message_boxes(), "");
    // Without root rights the start goes to the shell with the verb "runas", and the recorded
    // request is all there is to check, so the test ends here.
    if (::geteuid() != 0) {
        const std::string shell = tray_test::read_file(root.path() / "shell_execute.log");
        EXPECT_NE(shell.find("verb runas file " + std::string(install_dir.begin(), install_dir.end()) +
                             "setup.exe parameters -virtual_wifi"),
                  std::string::npos)
            << shell;
        return;
    }
    // An administrator starts it directly; it tells its arguments when it ran.
    const auto started = install_file(u"started.txt");
    // The program runs as a separate process, so its output is polled: at most 3000 waits of 10
    // ms, about 30 seconds, ending as soon as the file has text.
    for (int i = 0; i < 3000 && tray_test::read_file(started).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(tray_test::read_file(started), "-virtual_wifi\n");
}

}  // namespace
