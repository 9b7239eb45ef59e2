// welcome_x11_test.cpp: setup's welcome page on a real X server: an Xvfb of
// the suite's own shows the sheet with its controls exactly as the window
// layer drew them on its canvas. The suite needs a process of its own (CTest
// gives one), since the display is chosen when the process first uses a
// window.
#include <gtest/gtest.h>

#include "common/window/tests/xvfb_server.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/display.h"
#include "platform/gui/headless.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"

namespace {

using gui::wizard_action;

class welcome_x11 : public window_test::x11_fixture<::testing::Test> {
protected:
    machine::test_root root;
    cl::ml_language_list languages;
    uint16_t language = 0x409;
};

TEST_F(welcome_x11, the_screen_shows_the_page_as_drawn)
{
    languages.languages.push_back({u"English", {0x409}, 0});
    languages.languages.push_back({u"Deutsch", {0x407, 0x409}, 0});
    setup::wizard_sheet wizard(u"Setup", nullptr, nullptr);
    ASSERT_TRUE(wizard.add_welcome_page(&languages, u"Welcome to Korvalune", u"This wizard installs Korvalune.",
                                        u"Close other programs first.", nullptr, nullptr, &language, nullptr));
    gui::hwnd sheet = nullptr;
    int differ = -2, drawn = 0;
    auto look = [&] {
        sheet = gui::get_foreground_window();
        if (!sheet || !gui::display_sync(10000)) return;
        differ = window_test::differing_pixels(client.x, client.root, sheet);
        // The page is more than a blank face: text and controls left marks.
        const gui::screen_image canvas = gui::headless_window_image(sheet);
        for (uint32_t p : canvas.pixels) drawn += (p & 0xFFFFFF) != (canvas.pixels.front() & 0xFFFFFF);
    };
    // Another language ends the wizard, to be built again in it.
    gui::wizard_driver_start({wizard_action::call(look), wizard_action::choose(257, u"Deutsch")}, {});
    EXPECT_EQ(wizard.run(), 0);
    const gui::wizard_transcript transcript = gui::wizard_driver_finish();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(std::string(gui::display_backend_name()), "x11");
    EXPECT_GT(drawn, 1000);
    EXPECT_EQ(differ, 0);
    ASSERT_FALSE(transcript.steps.empty());
    EXPECT_EQ(transcript.steps.front().control(256)->text, u"Welcome to Korvalune");
}

}  // namespace
