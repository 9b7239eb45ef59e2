// path_names_test.cpp: full and long path names and link-aware attributes
// on a fresh machine root.
#include "platform/win32/path/path_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/test_root.h"
#include "platform/machine/text.h"
#include "platform/win32/file/file.h"
#include "platform/win32/path/current_dir.h"
#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Checks path normalisation, on-disk spelling and link-aware attributes through the public calls,
// with Windows paths going in and results compared mostly as UTF-8 text. The tests that need files
// build them with host calls under a test_root, whose lower-case folders "c" and "d" are what C:
// and D: resolve to. Two wrappers turn a result of 0 into a fail marker, so refusals are compared
// like paths. The test that moves the current directory saves it first and puts it back at the
// end.
std::string narrow(const std::u16string& s)
{
    std::string out;
    machine::to_utf8(s, out);
    return out;
}

// The marker holds characters that no Windows file name may contain, so it cannot be mistaken for
// a normalised path.
std::u16string full(const std::u16string& path)
{
    char16_t buffer[300];
    const uint32_t n = win::get_full_path_name_w(path.c_str(), 300, buffer, nullptr);
    return n ? std::u16string(buffer, n) : u"<fail>";
}

std::u16string long_name(const std::u16string& path)
{
    char16_t buffer[300];
    const uint32_t n = win::get_long_path_name_w(path.c_str(), buffer, 300);
    return n ? std::u16string(buffer, n) : u"<fail>";
}

TEST(get_full_path_name, normalises_drive_paths)
{
    struct row { std::u16string in, out; };
    // "console" only starts like the device con, and lpt0 lies outside 1 to 9, so both stay
    // ordinary names, while COM1.txt loses its folder and its extension. Drive letters and device
    // names keep the case they were given.
    const row rows[] = {
        {u"C:\\a\\b", u"C:\\a\\b"},
        {u"c:/a/./b", u"c:\\a\\b"},
        {u"C:\\a\\..\\b", u"C:\\b"},
        {u"C:\\..\\..\\b", u"C:\\b"},
        {u"C:\\a\\\\b", u"C:\\a\\b"},
        {u"C:\\a\\b.", u"C:\\a\\b"},
        {u"C:\\a\\b. . ", u"C:\\a\\b"},
        {u"C:\\a.\\b", u"C:\\a\\b"},
        {u"C:\\a\\", u"C:\\a\\"},
        {u"C:\\", u"C:\\"},
        {u"C:\\x\\nul", u"\\\\.\\nul"},
        {u"C:\\x\\COM1.txt", u"\\\\.\\COM1"},
        {u"C:\\x\\console", u"C:\\x\\console"},
        {u"C:\\x\\lpt0", u"C:\\x\\lpt0"},
        {u"\\\\server\\share", u"<fail>"},
    };
    for (const row& r : rows) EXPECT_EQ(narrow(full(r.in)), narrow(r.out)) << narrow(r.in);
}

// Names without a drive count from the current directory, a rooted name
// from its drive; a folder that is not there, or a file, is refused.
TEST(current_directory, resolves_relative_names)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "d" / "skins" / "blue");
    std::ofstream(root.path() / "d" / "skins" / "blue" / "a.bmp") << "x";
    char16_t before[300];
    ASSERT_GT(win::get_current_directory_w(300, before), 0u);
    ASSERT_TRUE(win::set_current_directory_w(u"D:\\skins"));
    // A bare name counts from the directory set just before, so this succeeds only if that change
    // took effect.
    ASSERT_TRUE(win::set_current_directory_w(u"blue"));
    char16_t buffer[300];
    EXPECT_EQ(win::get_current_directory_w(300, buffer), 13u);
    EXPECT_EQ(narrow(buffer), "D:\\skins\\blue");
    // The 13 characters and a NUL need 14, which 5 cannot hold, so the needed size comes back
    // instead of the length.
    EXPECT_EQ(win::get_current_directory_w(5, buffer), 14u);
    struct row { std::u16string in, out; };
    // "d:c.png" counts from the current directory because that is on the same drive, and takes its
    // capital D from there. "e:c.png" names another drive, so it counts from that drive's root and
    // keeps its small letter.
    const row rows[] = {
        {u"a.bmp", u"D:\\skins\\blue\\a.bmp"},
        {u"..\\x\\.\\b.tga", u"D:\\skins\\x\\b.tga"},
        {u"\\rooted", u"D:\\rooted"},
        {u"d:c.png", u"D:\\skins\\blue\\c.png"},
        {u"e:c.png", u"e:\\c.png"},
        {u"C:\\abs", u"C:\\abs"},
    };
    for (const row& r : rows) EXPECT_EQ(narrow(full(r.in)), narrow(r.out)) << narrow(r.in);
    // A file opens by its relative name.
    win::handle f = win::create_file_w(u"a.bmp", win::generic_read, win::file_share_read, nullptr,
                                       win::open_existing, 0, nullptr);
    EXPECT_NE(f, win::invalid_handle_value);
    win::close_handle(f);
    EXPECT_FALSE(win::set_current_directory_w(u"missing"));
    EXPECT_FALSE(win::set_current_directory_w(u"a.bmp"));
    // Read right after the refused file, so the code belongs to that call and not to the missing
    // folder before it.
    EXPECT_EQ(win::get_last_error(), 267u);
    // Still 13: the two refused changes left the directory where it was.
    EXPECT_EQ(win::get_current_directory_w(300, buffer), 13u);
    ASSERT_TRUE(win::set_current_directory_w(before));
}

TEST(get_full_path_name, reports_the_size_it_needs)
{
    char16_t small[4];
    // "C:\abc" is 6 characters, so 7 with the NUL.
    EXPECT_EQ(win::get_full_path_name_w(u"C:\\abc", 4, small, nullptr), 7u);
    char16_t buffer[16];
    char16_t* file_part = nullptr;
    EXPECT_EQ(win::get_full_path_name_w(u"C:\\dir\\name", 16, buffer, &file_part), 11u);
    // An assertion that ends the test on null, since the next line reads through the pointer.
    ASSERT_NE(file_part, nullptr);
    EXPECT_EQ(std::u16string(file_part), u"name");
}

TEST(get_long_path_name, gives_the_names_on_disk)
{
    machine::test_root root;
    std::filesystem::create_directories(root.path() / "c" / "Web" / "Pages");
    std::ofstream(root.path() / "c" / "Web" / "Pages" / "Index.html") << "x";
    EXPECT_EQ(narrow(long_name(u"C:\\web\\pages\\index.HTML")), "C:\\Web\\Pages\\Index.html");
    EXPECT_EQ(narrow(long_name(u"C:\\Web\\Pages\\")), "C:\\Web\\Pages\\");
    EXPECT_EQ(narrow(long_name(u"C:\\Web\\missing.txt")), "<fail>");
    // Only the last name is missing here; below, a folder on the way is missing too, which gives
    // the other error.
    EXPECT_EQ(win::get_last_error(), win::error_file_not_found);
    EXPECT_EQ(narrow(long_name(u"C:\\nothing\\missing.txt")), "<fail>");
    EXPECT_EQ(win::get_last_error(), win::error_path_not_found);
}

TEST(get_path_attributes, sees_links_and_devices)
{
    machine::test_root root;
    const auto web = root.path() / "c" / "web";
    std::filesystem::create_directories(web / "dir");
    std::ofstream(web / "file.txt") << "x";
    // Both link targets are relative, so the host resolves them from the web folder that holds the
    // links.
    std::filesystem::create_symlink("file.txt", web / "link.txt");
    std::filesystem::create_directory_symlink("dir", web / "dirlink");
    std::ofstream(web / "dir" / "inner.txt") << "y";
    EXPECT_EQ(win::get_path_attributes_w(u"C:\\web\\file.txt"), win::file_attribute_normal);
    EXPECT_EQ(win::get_path_attributes_w(u"C:\\web\\dir"), win::file_attribute_directory);
    EXPECT_EQ(win::get_path_attributes_w(u"C:\\web\\link.txt"), win::file_attribute_reparse_point);
    // The file itself is a plain one: the flag comes from dirlink on the way, and the normal
    // attribute is then absent.
    EXPECT_EQ(win::get_path_attributes_w(u"C:\\web\\dirlink\\inner.txt"),
              win::file_attribute_reparse_point);
    EXPECT_EQ(win::get_path_attributes_w(u"C:\\web\\missing"), win::invalid_file_attributes);
    EXPECT_TRUE(win::path_has_link_w(u"C:\\web\\dirlink\\missing"));
    EXPECT_TRUE(win::path_has_link_w(u"C:\\web\\link.txt"));
    EXPECT_FALSE(win::path_has_link_w(u"C:\\web\\dir\\inner.txt"));
    // The walk ends at "missing", so the name after it is not looked at, although web does hold a
    // link called dirlink.
    EXPECT_FALSE(win::path_has_link_w(u"C:\\web\\missing\\dirlink"));
}

}  // namespace
