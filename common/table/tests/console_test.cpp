// console_test.cpp: console writers to a terminal and to redirected streams.
#include "common/table/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Points a standard stream at a file for the test's lifetime.
struct redirect {
    int fd, saved;
    std::string path;
    redirect(int which) : fd(which)
    {
        char name[] = "/tmp/console_testXXXXXX";
        const int f = ::mkstemp(name);
        path = name;
        std::fflush(nullptr);
        saved = ::dup(fd);
        ::dup2(f, fd);
        ::close(f);
        cl::console_capture_state();
    }
    ~redirect()
    {
        std::fflush(nullptr);
        ::dup2(saved, fd);
        ::close(saved);
        ::unlink(path.c_str());
        cl::console_capture_state();
    }
    std::string content()
    {
        std::fflush(nullptr);
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Redirected output is written as a terminal shows it (UTF-8), unless the
// user chose another code page.
TEST(console, redirected_output_is_in_the_chosen_code_page)
{
    struct row {
        const char* chosen;   // KORVALUNE_CONSOLE_CP, null: not set
        std::string out, err;
    };
    const row rows[] = {
        {nullptr, "caf\xc3\xa9\nplain \xc3\xa9\n", "e\xc3\xa9!\xc3\xa9"},
        {"65001", "caf\xc3\xa9\nplain \xc3\xa9\n", "e\xc3\xa9!\xc3\xa9"},
        {"437", "caf\x82\nplain \x82\n", "e\x82!\x82"},   // the OEM code page
        {"1252", "caf\xe9\nplain \xe9\n", "e\xe9!\xe9"},
        {"koi8-r", "caf\xc3\xa9\nplain \xc3\xa9\n", "e\xc3\xa9!\xc3\xa9"},   // unknown: UTF-8
    };
    for (const row& r : rows) {
        if (r.chosen)
            ::setenv("KORVALUNE_CONSOLE_CP", r.chosen, 1);
        else
            ::unsetenv("KORVALUNE_CONSOLE_CP");
        {
            redirect out(STDOUT_FILENO);
            redirect err(STDERR_FILENO);
            EXPECT_TRUE(cl::console_get_state().stdout_redirected);
            cl::stdout_write_w(u"caf\u00e9\n");
            cl::stdout_write("plain \xe9\n");   // narrow text is ANSI
            cl::stderr_write_w(u"e\u00e9");
            cl::stderr_write("!\xe9");
            EXPECT_EQ(out.content(), r.out) << (r.chosen ? r.chosen : "not set");
            EXPECT_EQ(err.content(), r.err) << (r.chosen ? r.chosen : "not set");
        }
    }
    ::unsetenv("KORVALUNE_CONSOLE_CP");
    cl::console_capture_state();
}

TEST(console, program_flag)
{
    EXPECT_TRUE(cl::console_attached());
    cl::console_set_program(false);
    EXPECT_FALSE(cl::console_attached());
    cl::console_capture_state();
    EXPECT_FALSE(cl::console_attached());
    cl::console_set_program(true);
}

}  // namespace
