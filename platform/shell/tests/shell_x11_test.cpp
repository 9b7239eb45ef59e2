// shell_x11_test.cpp: "open" on a desktop: with the X11 back end an address
// or a file of the machine root goes to the user's opener, xdg-open — here a
// script of the test's own found first on the PATH, which writes down what
// it was asked to open. The suite needs a process of its own (CTest gives
// one), since the display is chosen when the process first uses a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/window/tests/xvfb_server.h"
#include "platform/machine/test_root.h"
#include "platform/shell/shell_execute.h"

namespace {

namespace fs = std::filesystem;

class shell_x11 : public window_test::x11_fixture<::testing::Test> {
protected:
    void SetUp() override
    {
        window_test::x11_fixture<::testing::Test>::SetUp();
        if (IsSkipped()) return;
        bin = root.path() / "opener";
        fs::create_directories(bin);
        std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (root.path() / "opened").string()
                                        << "\"\n";
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        saved_path = path ? path : "";
        setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    }
    void TearDown() override
    {
        if (!saved_path.empty()) setenv("PATH", saved_path.c_str(), 1);
    }
    // What the opener was asked to open, once it has written it (at most 20 s).
    std::string opened(size_t lines)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string text;
        for (;;) {
            std::ifstream in(root.path() / "opened");
            text.assign(std::istreambuf_iterator<char>(in), {});
            if (size_t(std::count(text.begin(), text.end(), '\n')) >= lines ||
                std::chrono::steady_clock::now() > until)
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    intptr_t open(const char16_t* file)
    {
        return intptr_t(win::shell_execute_w(nullptr, u"open", file, nullptr, nullptr, 1));
    }

    machine::test_root root;
    fs::path bin;
    std::string saved_path;
};

TEST_F(shell_x11, open_goes_to_the_desktop_opener)
{
    EXPECT_GT(open(u"https://example.invalid/page?x=1"), 32);
    EXPECT_EQ(opened(1), "https://example.invalid/page?x=1\n");
    std::ofstream(root.path() / "c" / "notes.txt") << "notes\n";
    EXPECT_GT(open(u"C:\\notes.txt"), 32);
    EXPECT_EQ(opened(2), "https://example.invalid/page?x=1\n" + (root.path() / "c" / "notes.txt").string() + "\n");
    // Other verbs are not the desktop's: only recorded.
    EXPECT_GT(intptr_t(win::shell_execute_w(nullptr, u"edit", u"C:\\notes.txt", nullptr, nullptr, 1)), 32);
    std::ifstream log(root.path() / "shell_execute.log");
    const std::string recorded((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(recorded.find("verb open file https://example.invalid/page?x=1"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("verb edit file C:\\notes.txt"), std::string::npos) << recorded;

    // No opener on the desktop: no program is associated (short result 31).
    setenv("PATH", (root.path() / "empty").string().c_str(), 1);
    EXPECT_EQ(open(u"https://example.invalid/"), 31);
}

// The desktop has no HTML application host: the page given to the system's
// mshta.exe goes to the opener, not the host's own file.
TEST_F(shell_x11, an_html_application_page_goes_to_the_desktop_opener)
{
    fs::create_directories(root.path() / "c" / "pkg" / "dialog");
    std::ofstream(root.path() / "c" / "pkg" / "dialog" / "netconfig.tuhta") << "<html></html>\n";
    EXPECT_GT(intptr_t(win::shell_execute_w(nullptr, u"open", u"C:\\Windows\\System32\\MSHTA.EXE",
                                            u"\"C:\\pkg\\dialog\\netconfig.tuhta\"", u"C:\\pkg", 1)),
              32);
    EXPECT_EQ(opened(1), (root.path() / "c" / "pkg" / "dialog" / "netconfig.tuhta").string() + "\n");
}

}  // namespace
