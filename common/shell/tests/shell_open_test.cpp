// shell_open_test.cpp: the shell's "open" of an address with its trace line
// and its result, and HTML application pages run by the system's mshta.exe,
// as the shell's record shows them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/dll/dll_cache.h"
#include "common/shell/shell_open.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "platform/machine/test_root.h"

namespace {

// Calls open_url and run_hta_page and compares what the shell logged with what was asked. The
// fixture gathers the output of msg_tracer in trace, and shell_log reads the log kept under the
// test root. A number written to shell_execute_answer in that root decides how the shell answers
// the calls after it.
struct shell_open : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    shell_open() { cl::tracer_add(&cl::msg_tracer, &sink); }
    // The sink is detached before the members it writes to are destroyed.
    ~shell_open() override { cl::tracer_remove(&cl::msg_tracer, &sink); }

    std::string shell_log()
    {
        std::ifstream in(root.path() / "shell_execute.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(shell_open, an_address_goes_to_the_shell_and_the_trace_when_asked)
{
    EXPECT_TRUE(cl::open_url(u"http://h/a?b=1", true));
    EXPECT_EQ(trace, "open url \"http://h/a?b=1\"\n");
    // Empty parameters and directory leave the double spaces, and show 1 is sw_shownormal.
    EXPECT_EQ(shell_log(), "verb open file http://h/a?b=1 parameters  directory  show 1 answer 0\n");
    EXPECT_TRUE(cl::open_url(u"C:\\Windows\\setup.log", false));
    // The trace still holds just the first line, so the second call wrote nothing.
    EXPECT_EQ(trace, "open url \"http://h/a?b=1\"\n");
}

TEST_F(shell_open, a_shell_without_an_association_makes_open_url_false)
{
    // 1155 is the Windows error for a missing association; open_url sees a result of 32 or less
    // and returns false.
    std::ofstream(root.path() / "shell_execute_answer") << 1155;
    EXPECT_FALSE(cl::open_url(u"mailto:x", false));
    EXPECT_EQ(trace.find("open url"), std::string::npos);
    // Answer 0 stands for success, as in the log of a call made without this file.
    std::ofstream(root.path() / "shell_execute_answer") << 0;
    EXPECT_TRUE(cl::open_url(u"http://h/", true));
}

TEST_F(shell_open, hta_pages_run_with_the_system_mshta)
{
    EXPECT_TRUE(cl::run_hta_page(u"C:\\ProgramData\\Tumo\\Korvalune\\pub\\", u"console.tuhta"));
    std::string system_dir;
    for (char16_t c : cl::system_dir()) system_dir += char(c);
    // The page path is quoted as one parameter, while the directory loses its trailing backslash.
    EXPECT_EQ(shell_log(), "verb open file " + system_dir +
                               "mshta.exe parameters \"C:\\ProgramData\\Tumo\\Korvalune\\pub\\console.tuhta\" directory "
                               "C:\\ProgramData\\Tumo\\Korvalune\\pub show 1 answer 0\n");
    std::ofstream(root.path() / "shell_execute_answer") << 2;
    EXPECT_FALSE(cl::run_hta_page(u"C:\\pkg\\", u"dialog\\netconfig.tuhta"));
}

}  // namespace
