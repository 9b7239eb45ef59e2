// msgbox_test.cpp: the tray program's message boxes as the recorder sees
// them: caption, style bits and answers.
#include "demon/menu/msgbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/gui/message_box_indirect.h"
#include "platform/machine/test_root.h"

namespace {

std::string read_text(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(msgbox, caption_style_and_answer)
{
    machine::test_root root;
    demon::msgbox box;
    // The box always comes forward; an icon replaces the style's own icon
    // bits.
    box.caption = u"Korvalune";
    EXPECT_EQ(box.show(nullptr, u"Warn", gui::mb_iconwarning, u"#101"), gui::idok);
    EXPECT_EQ(box.show(nullptr, u"Info", gui::mb_iconinformation, nullptr), gui::idok);
    // A question answered with the recorder's safe answer, then with Yes.
    EXPECT_EQ(box.show(nullptr, u"Sure?", gui::mb_yesno | gui::mb_iconquestion, u"#101"), gui::idno);
    std::ofstream(root.path() / "message_box_answer") << "6\n";
    EXPECT_EQ(box.show(nullptr, u"Sure?", gui::mb_yesno, nullptr), gui::idyes);
    EXPECT_EQ(read_text(root.path() / "message_boxes.log"),
              "box 0x00010080 answer 1 title Korvalune\nWarn\n.\n"
              "box 0x00010040 answer 1 title Korvalune\nInfo\n.\n"
              "box 0x00010084 answer 7 title Korvalune\nSure?\n.\n"
              "box 0x00010004 answer 6 title Korvalune\nSure?\n.\n");
}

// The child of program_path_is_the_default_caption, run from a copy of this
// program on the machine root.
TEST(msgbox, child_shows_a_box_without_caption)
{
    if (!std::getenv("MSGBOX_TEST_CHILD")) GTEST_SKIP() << "run by program_path_is_the_default_caption";
    demon::msgbox box;
    EXPECT_EQ(box.show(nullptr, u"Plain", 0, nullptr), gui::idok);
}

TEST(msgbox, program_path_is_the_default_caption)
{
    machine::test_root root;
    const auto folder = root.path() / "c" / "Program Files" / "Tumo";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file("/proc/self/exe", folder / "menu probe");
    const std::string command = "MSGBOX_TEST_CHILD=1 '" + (folder / "menu probe").string() +
                                "' --gtest_filter=msgbox.child_shows_a_box_without_caption >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_text(root.path() / "message_boxes.log"),
              "box 0x00010000 answer 1 title C:\\Program Files\\Tumo\\menu probe\nPlain\n.\n");
}

TEST(msgbox, a_malformed_request_shows_nothing)
{
    machine::test_root root;
    gui::msgbox_params_w params;
    params.size = 40;
    EXPECT_EQ(gui::message_box_indirect_w(&params), 0);
    EXPECT_EQ(gui::message_box_indirect_w(nullptr), 0);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "message_boxes.log"));
}

}  // namespace
