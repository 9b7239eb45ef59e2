// upgrade_x11_test.cpp: the upgrade window on a real X server: an Xvfb of
// the suite's own shows the dialog exactly as the window layer drew it on
// its canvas, and an XTest click on "Not Now" reaches the dialog procedure
// as the button's WM_COMMAND. The suite needs a process of its own (CTest
// gives one), since the display is chosen when the process first uses a
// window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/window/tests/xvfb_server.h"
#include "demon/update/upgrade_dialogs.h"
#include "platform/gui/dialog.h"
#include "platform/gui/dialog_driver.h"
#include "platform/machine/path_map.h"
#include "platform/machine/test_root.h"

namespace {

class upgrade_x11 : public window_test::x11_fixture<::testing::Test> {
protected:
    machine::test_root root;
    demon::update_env env;
    ~upgrade_x11() override { gui::dialog_driver_finish(); }
};

TEST_F(upgrade_x11, the_window_shows_as_drawn_and_a_click_on_not_now_declines)
{
    env.install_dir = u"C:\\Program Files\\Korvalune\\";
    std::filesystem::path welcome;
    machine::map_path(env.install_dir + u"Welcome_text.txt", welcome);
    std::filesystem::create_directories(welcome.parent_path());
    std::ofstream(welcome, std::ios::binary) << "What is new in this version.";

    int differ = -2, drawn = 0, clicks = 0;
    std::u16string title;
    gui::dialog_driver_start(
        [&](gui::hwnd d) {
            if (clicks) return;
            if (!gui::display_sync(10000)) return;
            title = gui::dialog_title(d);
            differ = window_test::differing_pixels(client.x, client.root, d);
            const gui::screen_image canvas = gui::headless_window_image(d);
            for (uint32_t p : canvas.pixels) drawn += (p & 0xFFFFFF) != (canvas.pixels.front() & 0xFFFFFF);
            gui::rect r;
            ASSERT_TRUE(gui::get_window_rect(gui::get_dlg_item(d, demon::id_decline), &r));
            client.fake(XCB_MOTION_NOTIFY, 0, int16_t((r.left + r.right) / 2), int16_t((r.top + r.bottom) / 2));
            client.fake(XCB_BUTTON_PRESS, 1);
            client.fake(XCB_BUTTON_RELEASE, 1);
            ++clicks;
        },
        [](const gui::dialog_box_question&) { return gui::idno; });
    demon::upgrade_dialogs dialogs(env);
    EXPECT_EQ(dialogs.show_upgrade_window(), 0);
    EXPECT_FALSE(gui::dialog_driver_timed_out()) << "the click ended the dialog";
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(std::string(gui::display_backend_name()), "x11");
    EXPECT_EQ(title, u"Korvalune Upgrade");
    EXPECT_EQ(differ, 0);
    EXPECT_GT(drawn, 1000);
}

}  // namespace
