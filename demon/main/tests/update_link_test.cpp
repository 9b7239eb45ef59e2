// update_link_test.cpp: the tray's update service: the periodic check armed
// by the start-up step and cancelled by the shutdown step, on the tray's
// own settings; an announcement as the tray shows it (its title, language
// texts and toast) against a loopback web service.
#include "demon/main/update_link.h"

#include "demon/main/tests/tray_fixture.h"
#include "demon/update/tests/web_origin.h"
#include "platform/gui/dialog.h"
#include "platform/gui/dialog_driver.h"

namespace {

using tray_update_link = tray_test::tray_fixture;

// The job's state is followed through one life of the service: armed, cancelled, armed again, then
// ended by a manual check. The last block checks that the service works on the tray's own settings
// and not on copies.
TEST_F(tray_update_link, the_start_up_arms_the_periodic_check_and_the_shutdown_cancels_it)
{
    demon::arm_update_check();
    demon::update_service& s = demon::tray_update_service();
    EXPECT_TRUE(s.armed());
    demon::cancel_update_check();
    EXPECT_FALSE(s.armed());
    // Armed again by the next start-up; a manual check ends the job.
    demon::arm_update_check();
    EXPECT_TRUE(s.armed());
    // The stored version is deliberately not the program's own, so the comparison at the end shows
    // that the check itself wrote the setting.
    demon::tray().user_ini.put_string(u"update", u"updated_num", u"1.0.0", true);
    // This test runs no web service at that address, so what follows has to hold without a version
    // list: the job ends and the own version is still noted. The override outlives the test unless
    // cleared, as the fixture's destructor does not touch it.
    demon::update_origin_override() = u"http://127.0.0.1:1";
    s.menu_check_update_now();
    // The check has to be over before the override is cleared and before the job and the setting
    // are looked at.
    s.wait_checks();
    demon::update_origin_override().clear();
    EXPECT_FALSE(s.armed());
    std::u16string updated;
    demon::tray().user_ini.get_string(u"update", u"updated_num", updated);
    EXPECT_EQ(updated, demon::branding().version3) << "the own version from the tray's branding";
    const demon::update_env& env = demon::tray_update_env();
    // Addresses are compared, not contents: the service has to use the very settings objects that
    // the tray opened and that the fixture closes.
    EXPECT_EQ(env.user_ini, &demon::tray().user_ini);
    EXPECT_EQ(env.global_ini, &demon::tray().global_ini);
    EXPECT_EQ(env.data_dir, demon::tray().data_dir);
}

// The whole path of an announcement is followed: version list, toast, upgrade window, stored
// setting. The window is declined here, so nothing is installed.
TEST_F(tray_update_link, a_newer_release_is_announced_with_the_tray_s_title_and_texts)
{
    ASSERT_TRUE(load_language_files());
    demon::read_branding_settings();
    tray_test::write_file(install_file(u"Welcome_text.txt"), "What is new.");
    update_test::web_origin web;
    // The version and the build are joined to 13.11.10. It counts as newer than the program's
    // 13.10.3004 because 13.11 outranks 13.10, although build 10 is lower than 3004.
    web.set("/ml/versions.xml",
            update_test::web_origin::reply(
                200, "<versions><korvalune><release><x64 version=\"13.11\" build=\"10\"/></release>"
                     "</korvalune></versions>"));
    demon::update_origin_override() = web.origin();
    std::u16string window;
    // The driver has to be in place before the check starts, since the upgrade window would
    // otherwise find nobody to answer it. Question boxes are answered with no.
    gui::dialog_driver_start(
        [&](gui::hwnd d) {
            // The title is taken before the press that ends the dialog, and the test reads it only
            // after the driver has finished.
            window = gui::dialog_title(d);
            gui::dialog_press(d, demon::id_decline);
        },
        [](const gui::dialog_box_question&) { return gui::idno; });
    demon::update_service& s = demon::tray_update_service();
    // The timer's work is called directly, so the test need not arm the job and wait for its
    // period.
    s.update_check_timer(true);
    s.wait_checks();
    gui::dialog_driver_finish();
    demon::update_origin_override().clear();
    const std::string toasts = tray_test::read_file(root.path() / "toasts.log");
    EXPECT_NE(toasts.find("Korvalune v13.10"), std::string::npos) << toasts;
    EXPECT_NE(toasts.find("A new version of Korvalune is available: 13.11.10"), std::string::npos) << toasts;
    // The ampersand of the link is logged as &amp;, escaped as XML text requires.
    EXPECT_NE(toasts.find("https://www.tumo.com/download/?p=korvalune&amp;upd=r"), std::string::npos) << toasts;
    EXPECT_EQ(window, u"Korvalune Upgrade");
    std::u16string available;
    // The offered version is stored even though the window was declined.
    demon::tray().user_ini.get_string(u"update", u"update_available_num", available);
    EXPECT_EQ(available, u"13.11.10");
}

// A confirmed upgrade has three results to check: the installer file under the user's folder, the
// request to open it, and the main window closed.
TEST_F(tray_update_link, a_confirmed_upgrade_closes_the_main_window_and_opens_the_installer)
{
    ASSERT_TRUE(load_language_files());
    tray_test::write_file(install_file(u"Welcome_text.txt"), "What is new.");
    update_test::web_origin web;
    web.set("/ml/versions.xml",
            update_test::web_origin::reply(
                200, "<versions><korvalune><release><x64 version=\"13.11\" build=\"10\"/></release>"
                     "</korvalune></versions>"));
    web.set("/ml/release/korvalune-v13.11.10.exe", update_test::web_origin::reply(200, std::string(10000, 'k')));
    demon::update_origin_override() = web.origin();
    // The close request needs a window to go to. The tray state keeps the object and the fixture
    // deletes it, so w can still be read once its window is gone.
    demon::_speed_wnd& w = make_main_window();
    gui::dialog_driver_start(
        [](gui::hwnd d) {
            // Only the upgrade window is confirmed; a dialog with another title gets no press.
            if (gui::dialog_title(d) == u"Korvalune Upgrade") gui::dialog_press(d, demon::id_upgrade_confirm);
        },
        [](const gui::dialog_box_question&) { return gui::idno; });
    demon::upgrade_dialogs& dialogs = demon::tray_update_service().dialogs();
    EXPECT_EQ(dialogs.show_upgrade_window(), 1);
    // The download has to end before the web service's address is withdrawn and the file is
    // compared.
    dialogs.wait_downloads();
    gui::dialog_driver_finish();
    demon::update_origin_override().clear();
    // The WM_CLOSE waits in the main window's queue.
    gui::msg m;
    // With no window given, the loop takes the messages of every window on this thread. A quit
    // message is dropped and does not end the loop, so whatever is queued behind it is still
    // handled.
    while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove))
        if (m.message != gui::wm_quit) gui::dispatch_message_w(&m);
    EXPECT_FALSE(gui::is_window(w.hwnd));
    const std::u16string& dir = demon::tray().user_dir;
    // The log holds the Windows path, while the file is read through its mapped host path. Copying
    // the folder name unit by unit into bytes is right only for plain ASCII names, as here.
    const std::string installer = std::string(dir.begin(), dir.end()) + "download\\korvalune-v13.11.10.exe";
    EXPECT_EQ(tray_test::read_file(tray_test::host_path(demon::tray().user_dir + u"download\\korvalune-v13.11.10.exe")),
              std::string(10000, 'k'));
    const std::string log = tray_test::read_file(root.path() / "shell_execute.log");
    EXPECT_NE(log.find("verb open file " + installer + " parameters -update"), std::string::npos) << log;
}

}  // namespace
