// file_version_test.cpp: the version note of a program file of the build,
// read through the machine root, and files that have none or are broken.
#include "platform/win32/version/file_version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "driver/control/version_text.h"
#include "platform/machine/test_root.h"
#include "platform/win32/version/tests/version_note_writer.h"

namespace {

// Uses the running test program itself as the sample, since it is an ELF file that carries the
// version note. One test plants a copy under a test root and reads it by its Windows path, another
// rewrites the numbers in a copy first, and the last parses the image in memory after cutting or
// damaging it. If the program cannot be read, the image is empty and the tests fail at their first
// assertion.
std::string own_image()
{
    char exe[PATH_MAX];
    // readlink adds no NUL, so the path is built from the returned length; a failure gives an
    // empty path.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::ifstream in(std::string(exe, n > 0 ? size_t(n) : 0), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(file_version, a_program_of_the_build_carries_the_product_version)
{
    machine::test_root root;
    const std::string image = own_image();
    std::filesystem::create_directories(root.path() / "c" / "K");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    std::ofstream(root.path() / "c" / "K" / "setup.exe", std::ios::binary) << image;
    win::file_version v;
    ASSERT_TRUE(win::get_file_product_version(u"C:\\K\\setup.exe", v));
    EXPECT_EQ(v.major, product_version_major);
    EXPECT_EQ(v.minor, product_version_minor);
    EXPECT_EQ(v.build, product_version_build);
    EXPECT_EQ(v.revision, 0u);

    std::ofstream(root.path() / "c" / "K" / "plain.txt") << "no ELF";
    EXPECT_FALSE(win::get_file_product_version(u"C:\\K\\plain.txt", v));
    EXPECT_FALSE(win::get_file_product_version(u"C:\\K\\missing.exe", v));
    EXPECT_FALSE(win::get_file_product_version(u"C:\\..\\..\\etc\\passwd", v));
}

TEST(file_version, a_copy_can_carry_another_version)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c" / "Old");
    ASSERT_TRUE(write_program_with_version("/proc/self/exe", root.path() / "c" / "Old" / "setup.exe", {12, 5, 2001, 0}));
    win::file_version v;
    ASSERT_TRUE(win::get_file_product_version(u"C:\\Old\\setup.exe", v));
    EXPECT_EQ(v.major, 12u);
    EXPECT_EQ(v.minor, 5u);
    EXPECT_EQ(v.build, 2001u);
}

TEST(file_version, cut_or_damaged_images_have_none)
{
    const std::string image = own_image();
    win::file_version v;
    // The whole image must parse first, so that the failures below come from the cuts and the
    // damage.
    ASSERT_TRUE(win::parse_version_note(image, v));
    // 0 and 16 bytes are too short for the 64-byte ELF header; 64 bytes hold the header but none
    // of the section headers it points to.
    for (size_t size : {size_t(0), size_t(16), size_t(64), image.size() / 2})
        EXPECT_FALSE(win::parse_version_note(std::string_view(image).substr(0, size), v)) << size;
    std::string damaged = image;
    // Both bytes together make the index 65535, which no 16-bit section count can exceed.
    damaged[0x3E] = char(0xFF);   // the section-name table's index, past the table
    damaged[0x3F] = char(0xFF);
    EXPECT_FALSE(win::parse_version_note(damaged, v));
}

}  // namespace
