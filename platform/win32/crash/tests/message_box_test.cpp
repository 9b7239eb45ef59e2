// message_box_test.cpp: the recorded message box: the record in the machine
// root and the answers.
#include "platform/win32/crash/message_box.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/win32/crash/module_snapshot.h"

namespace {

std::string read_text(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(message_box, records_and_answers_safely_unless_told)
{
    machine::test_root root;
    EXPECT_EQ(win::message_box_w(nullptr, u"Line one\nGr\u00fc\u00dfe", u"Title", win::mb_ok | win::mb_iconerror),
              win::idok);
    EXPECT_EQ(win::message_box_w(nullptr, u"Send?", u"Title", win::mb_yesno | win::mb_iconerror), win::idno);
    std::ofstream(root.path() / "message_box_answer") << "6\n";
    EXPECT_EQ(win::message_box_w(nullptr, u"Send?", nullptr, win::mb_yesno), win::idyes);
    EXPECT_EQ(read_text(root.path() / "message_boxes.log"),
              "box 0x00000010 answer 1 title Title\nLine one\nGr\xc3\xbc\xc3\x9f" "e\n.\n"
              "box 0x00000014 answer 7 title Title\nSend?\n.\n"
              "box 0x00000004 answer 6 title \nSend?\n.\n");
}

TEST(message_box, a_script_answers_box_after_box_then_the_safe_answer)
{
    machine::test_root root;
    std::ofstream(root.path() / "message_box_script") << "6\n7\n\n2\n";
    std::vector<int32_t> answers;
    for (int i = 0; i < 5; ++i) answers.push_back(win::message_box_w(nullptr, u"?", u"T", win::mb_yesno));
    EXPECT_EQ(answers, (std::vector<int32_t>{6, 7, 2, 7, 7}));   // an empty line is skipped, then the safe No
    EXPECT_EQ(read_text(root.path() / "message_box_script"), "");
    std::ofstream(root.path() / "message_box_answer") << "6\n";
    EXPECT_EQ(win::message_box_w(nullptr, u"?", u"T", win::mb_yesno), win::idyes);
}

TEST(platform_module_path, machine_root_paths_get_their_drive)
{
    machine::test_root root;
    EXPECT_EQ(win::platform_module_path((root.path() / "c" / "Program Files" / "Tumo" / "kez").string()),
              u"C:\\Program Files\\Tumo\\kez");
}

}  // namespace
