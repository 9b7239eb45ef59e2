// message_box_test.cpp: the recorded message box: the record in the machine
// root, the answers, and its line on a terminal.
#include "platform/win32/crash/message_box.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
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

// A box raised again with the same answer (a skin failing at every pass)
// adds nothing; the file keeps below its bound however many distinct boxes
// come, the older records moved aside once.
TEST(message_box, a_repeated_box_is_kept_once_and_the_records_stay_bounded)
{
    machine::test_root root;
    const auto log = root.path() / "message_boxes.log", aside = root.path() / "message_boxes.log.1";
    for (int i = 0; i < 1000; ++i)
        win::message_box_w(nullptr, u"Error reading skin for x\nno [All]", u"Error loading skin", win::mb_ok);
    std::ofstream(root.path() / "message_box_answer") << "6\n";
    win::message_box_w(nullptr, u"Error reading skin for x\nno [All]", u"Error loading skin", win::mb_ok);
    EXPECT_EQ(read_text(log), "box 0x00000000 answer 1 title Error loading skin\nError reading skin for x\nno [All]\n.\n"
                              "box 0x00000000 answer 6 title Error loading skin\nError reading skin for x\nno [All]\n.\n")
        << "a different answer is a record of its own";

    // 300 distinct boxes of 4 KiB each, and one of a megabyte.
    for (int i = 0; i < 300; ++i) {
        const std::u16string text = u"box " + std::u16string(1, char16_t(u'A' + i % 26)) + u" " +
                                    std::u16string(size_t(i / 26) + 1, u'#') + std::u16string(4096, u'.');
        win::message_box_w(nullptr, text.c_str(), u"T", win::mb_ok);
    }
    win::message_box_w(nullptr, std::u16string(1 << 20, u'x').c_str(), u"Huge", win::mb_ok);
    const std::string last = read_text(log), before = read_text(aside);
    EXPECT_LE(last.size(), 256u * 1024);
    EXPECT_LE(before.size(), 256u * 1024);
    EXPECT_GT(before.size(), 200u * 1024) << "the records before are kept aside";
    EXPECT_NE(last.find("title Huge\n" + std::string(16 * 1024, 'x') + "...\n.\n"), std::string::npos)
        << "the huge text is cut";
}

// Standard error on a terminal: one line says what the box says and where
// it went; elsewhere (a file, a pipe) nothing is written there.
TEST(message_box, a_terminal_gets_one_line_of_the_box)
{
    machine::test_root root;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(terminal, STDERR_FILENO);
    win::message_box_w(nullptr, u"Missing 'registry_product'", u"Missing entry in install.ini", win::mb_ok);
    win::message_box_w(nullptr, u"Two\nlines", std::u16string(300, u'P').c_str(), win::mb_ok);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(terminal);
    std::string shown;
    pollfd p{master, POLLIN, 0};
    char buffer[1024];
    while (::poll(&p, 1, 2000) > 0) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, size_t(n));
        if (std::count(shown.begin(), shown.end(), '\n') >= 2) break;
    }
    ::close(master);
    const std::string log = (root.path() / "message_boxes.log").string();
    // The terminal turns each line end into CR LF.
    EXPECT_EQ(shown, "Missing entry in install.ini: Missing 'registry_product' (a message box; kept in " + log +
                         ")\r\n" + std::string(240, 'P') + "...: Two lines (a message box; kept in " + log + ")\r\n");
}

TEST(platform_module_path, machine_root_paths_get_their_drive)
{
    machine::test_root root;
    EXPECT_EQ(win::platform_module_path((root.path() / "c" / "Program Files" / "Tumo" / "kez").string()),
              u"C:\\Program Files\\Tumo\\kez");
}

}  // namespace
