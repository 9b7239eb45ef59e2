// console_test.cpp: console writers to a terminal and to redirected streams.
#include "common/table/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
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

TEST(console, redirected_output_is_oem_text)
{
    redirect out(STDOUT_FILENO);
    EXPECT_TRUE(cl::console_get_state().stdout_redirected);
    cl::stdout_write_w(u"caf\u00e9\n");
    cl::stdout_write("plain\n");
    EXPECT_EQ(out.content(), "caf\x82\nplain\n");   // é is 0x82 in the OEM code page
}

TEST(console, redirected_error_output)
{
    redirect err(STDERR_FILENO);
    cl::stderr_write_w(u"e\u00e9");
    cl::stderr_write("!");
    EXPECT_EQ(err.content(), "e\x82!");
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
