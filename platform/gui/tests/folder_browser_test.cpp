// folder_browser_test.cpp: the folder browser's dialog on the headless
// screen, used as a user uses it through the mouse: the machine root's
// drives, a double click that opens one, its folders in order below "..",
// a selected folder taken with OK, Cancel; and the rows it paints.
#include "platform/gui/folder_browser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/gui/dialog.h"
#include "platform/gui/dialog_driver.h"
#include "platform/gui/headless.h"
#include "platform/gui/tests/list_view_texts.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"
#include "platform/machine/test_root.h"

namespace {

namespace fs = std::filesystem;
using gui::detail::id_browser_folder;
using gui::detail::id_browser_list;

std::vector<std::u16string> rows(gui::hwnd dialog)
{
    return list_view_texts(gui::get_dlg_item(dialog, id_browser_list));
}

// The bands of the list's picture that hold dark ink, top to bottom: one
// for each row that shows its text.
std::vector<std::pair<int32_t, int32_t>> ink_bands(gui::hwnd control)
{
    const gui::screen_image img = gui::headless_window_image(control);
    const int32_t w = gui::rect_width(img.area), h = gui::rect_height(img.area);
    std::vector<std::pair<int32_t, int32_t>> bands;
    bool in_band = false;
    // The frame's outer pixels are left out.
    for (int32_t y = 2; y < h - 2; ++y) {
        bool ink = false;
        for (int32_t x = 2; x < w - 2 && !ink; ++x) ink = (img.pixels[size_t(y * w + x)] & 0xFF) < 0x60;
        if (ink && !in_band) bands.push_back({y, y});
        if (ink) bands.back().second = y;
        in_band = ink;
    }
    return bands;
}

// A click (two for a double click) of the left button at the middle of a
// band of the list.
void click_row(gui::hwnd dialog, const std::pair<int32_t, int32_t>& band, int clicks)
{
    gui::rect r;
    ASSERT_TRUE(gui::get_window_rect(gui::get_dlg_item(dialog, id_browser_list), &r));
    gui::headless_mouse_move(r.left + 40, r.top + (band.first + band.second) / 2);
    for (int i = 0; i < clicks; ++i) {
        gui::headless_mouse_button(0, true);
        gui::headless_mouse_button(0, false);
    }
}

class folder_browser : public ::testing::Test {
protected:
    folder_browser()
    {
        fs::create_directories(root.path() / "c" / "Program Files" / "Old Korvalune");
        fs::create_directories(root.path() / "c" / "apps");
        std::ofstream(root.path() / "c" / "notes.txt") << "not a folder\n";
        fs::create_directories(root.path() / "d");
    }
    ~folder_browser() override { gui::dialog_driver_finish(); }

    // Runs the browser with the user's steps, one each time the dialog
    // waits for input; the steps look at the dialog as it is then.
    bool browse(std::vector<std::function<void(gui::hwnd)>> steps, std::u16string& folder)
    {
        size_t next = 0;
        gui::dialog_driver_start(
            [&](gui::hwnd d) {
                if (next < steps.size()) steps[next++](d);
            },
            {});
        const bool chosen = gui::folder_browser_dialog(nullptr, u"Choose the folder", folder);
        EXPECT_EQ(next, steps.size()) << "steps left";
        return chosen;
    }

    machine::test_root root;
};

TEST_F(folder_browser, a_double_click_opens_a_drive_and_ok_takes_the_selected_folder)
{
    std::u16string folder = u"unchanged";
    std::vector<std::u16string> top, below;
    std::u16string shown_top, shown_below, title;
    bool ok_at_top = true;
    size_t bands_at_top = 0;
    const bool chosen = browse(
        {[&](gui::hwnd d) {
             title = gui::dialog_control_text(d, gui::detail::id_browser_title);
             shown_top = gui::dialog_control_text(d, id_browser_folder);
             top = rows(d);
             ok_at_top = gui::is_window_enabled(gui::get_dlg_item(d, gui::idok));
             const auto bands = ink_bands(gui::get_dlg_item(d, id_browser_list));
             bands_at_top = bands.size();
             if (!bands.empty()) click_row(d, bands.front(), 2);
         },
         [&](gui::hwnd d) {
             shown_below = gui::dialog_control_text(d, id_browser_folder);
             below = rows(d);
             const auto bands = ink_bands(gui::get_dlg_item(d, id_browser_list));
             ASSERT_EQ(bands.size(), below.size()) << "every row shows its name";
             for (size_t i = 0; i < below.size(); ++i)
                 if (below[i] == u"Program Files") click_row(d, bands[i], 1);
         },
         [&](gui::hwnd d) { gui::dialog_press(d, gui::idok); }},
        folder);
    EXPECT_TRUE(chosen);
    EXPECT_EQ(title, u"Choose the folder");
    EXPECT_EQ(shown_top, u"Computer");
    EXPECT_EQ(top, (std::vector<std::u16string>{u"C:", u"D:"}));
    EXPECT_EQ(bands_at_top, 2u);
    EXPECT_FALSE(ok_at_top) << "the computer is no folder";
    EXPECT_EQ(shown_below, u"C:\\");
    ASSERT_FALSE(below.empty());
    EXPECT_EQ(below.front(), u"..");
    EXPECT_NE(std::find(below.begin(), below.end(), u"apps"), below.end());
    EXPECT_EQ(std::find(below.begin(), below.end(), u"notes.txt"), below.end()) << "files are not listed";
    EXPECT_EQ(folder, u"C:\\Program Files");
}

TEST_F(folder_browser, dot_dot_goes_up_and_cancel_keeps_the_folder)
{
    std::u16string folder = u"unchanged";
    std::vector<std::u16string> back_at_top;
    const bool chosen = browse(
        {[&](gui::hwnd d) { click_row(d, ink_bands(gui::get_dlg_item(d, id_browser_list)).at(1), 2); },
         [&](gui::hwnd d) {
             EXPECT_EQ(gui::dialog_control_text(d, id_browser_folder), u"D:\\");
             EXPECT_EQ(rows(d), std::vector<std::u16string>{u".."});
             click_row(d, ink_bands(gui::get_dlg_item(d, id_browser_list)).at(0), 2);
         },
         [&](gui::hwnd d) {
             back_at_top = rows(d);
             gui::dialog_press(d, gui::idcancel);
         }},
        folder);
    EXPECT_FALSE(chosen);
    EXPECT_EQ(back_at_top, (std::vector<std::u16string>{u"C:", u"D:"}));
    EXPECT_EQ(folder, u"unchanged");
}

}  // namespace
