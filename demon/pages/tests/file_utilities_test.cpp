// file_utilities_test.cpp: the checked copy, the welcome text and adapter
// names without their hardware address.
#include "demon/pages/file_utilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/text/convert.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "platform/machine/test_root.h"
#include "platform/win32/file/file.h"

namespace {

// Checks the copy, the welcome text and the name stripping against real files below a test root.
// The fixture places its files through host paths, while the tested functions see the same files
// under "C:\". Messages from the shared tracer are collected in a string, which the tests compare
// to learn which steps ran. The stripping test needs no files and stands outside the fixture.
struct file_utilities_fixture : ::testing::Test {
    machine::test_root root;
    std::string trace;
    // Declared behind the string it writes to, so it is destroyed first.
    cl::string_trace sink{&trace};
    file_utilities_fixture() { cl::tracer_add(&cl::msg_tracer, &sink); }
    // The tracer outlives the fixture, so the sink has to be taken off before it is destroyed.
    ~file_utilities_fixture() override { cl::tracer_remove(&cl::msg_tracer, &sink); }
    std::filesystem::path host(const std::string& name) { return root.path() / "c" / name; }
    std::string get(const std::string& name)
    {
        // Binary mode keeps line endings as they are on disk.
        std::ifstream in(host(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(file_utilities_fixture, the_copy_never_replaces_an_existing_target)
{
    std::ofstream(host("default.ini")) << "defaults";
    ASSERT_TRUE(demon::copy_file_checked(u"C:\\default.ini", u"C:\\user.ini", false, true, true));
    EXPECT_EQ(get("user.ini"), "defaults");
    // One line only: the new target is not read-only, so the attribute step has nothing to report.
    EXPECT_EQ(trace, "Copied file C:\\default.ini to C:\\user.ini\n");

    // The sink appends, so the string is emptied before each step whose messages are compared.
    trace.clear();
    std::ofstream(host("user.ini")) << "the user's own";
    // Even with overwrite set an existing target is kept; the flag matters only for a target that
    // appears after the existence check.
    ASSERT_TRUE(demon::copy_file_checked(u"C:\\default.ini", u"C:\\user.ini", true, true, false));
    EXPECT_EQ(get("user.ini"), "the user's own");
    EXPECT_EQ(trace, "");

    // A read-only target loses the attribute and nothing else.
    win::set_file_attributes_w(u"C:\\user.ini", win::file_attribute_readonly | win::file_attribute_archive);
    ASSERT_TRUE(demon::copy_file_checked(u"C:\\default.ini", u"C:\\user.ini", false, true, true));
    EXPECT_EQ(trace, "Reset read-only attribute for file C:\\user.ini\n");
    EXPECT_EQ(win::get_file_attributes_w(u"C:\\user.ini") & win::file_attribute_readonly, 0u);
    EXPECT_EQ(get("user.ini"), "the user's own");
}

TEST_F(file_utilities_fixture, a_missing_source_is_fine_only_when_allowed)
{
    EXPECT_TRUE(demon::copy_file_checked(u"C:\\none.ini", u"C:\\user.ini", false, true, true));
    EXPECT_FALSE(std::filesystem::exists(host("user.ini")));
    EXPECT_EQ(trace, "");
    // The copy is now tried and fails, and the attribute step is never reached although it was
    // asked for.
    EXPECT_FALSE(demon::copy_file_checked(u"C:\\none.ini", u"C:\\user.ini", false, false, true));
    EXPECT_EQ(trace.rfind("Error copying file C:\\none.ini to C:\\user.ini: ", 0), 0u);
    // The fixed beginning has 47 characters and the line feed is one more, so a length above 48
    // proves that some error text stands between them.
    EXPECT_GT(trace.size(), 48u);   // the system's text follows
    // Only the target's attributes are asked for, and it does not exist.
    trace.clear();
    std::ofstream(host("a.ini")) << "a";
    std::filesystem::create_directories(host("dir.ini"));
    // The target is a directory. False can come only from a failed copy, so the existence check
    // must not take a directory for a file.
    EXPECT_FALSE(demon::copy_file_checked(u"C:\\a.ini", u"C:\\dir.ini", false, true, true));
}

TEST_F(file_utilities_fixture, welcome_texts_are_read_in_the_ansi_code_page)
{
    std::ofstream(host("welcome.txt"), std::ios::binary) << "Gr\xFC\xDF Gott\r\n";
    EXPECT_EQ(demon::read_welcome_text(u"C:\\welcome.txt"), cl::to_wide(cl::cp_acp, std::string("Gr\xFC\xDF Gott\r\n")));
    // Nine characters plus CR and LF: each of these bytes becomes one character, and the line
    // ending is not trimmed.
    EXPECT_EQ(demon::read_welcome_text(u"C:\\welcome.txt").size(), 11u);
    EXPECT_EQ(demon::read_welcome_text(u"C:\\none.txt"), u"");
}

// The unchanged rows fail at different checks. With five pairs the last 17 characters begin inside
// "eth". With seven pairs they are a whole address, but a colon stands before it instead of a
// blank.
TEST(strip_trailing_mac, only_a_whole_address_at_the_end_goes)
{
    struct row {
        const char16_t *in, *out;
    };
    // A name that is nothing but a blank and an address becomes empty, and the empty input is
    // returned by the length check before anything is indexed.
    const row rows[] = {
        {u"eth 0A:bb:CC:dd:EE:ff ", u"eth"},
        {u"eth\t 0A:bb:CC:dd:EE:ff", u"eth"},
        {u"eth 0A:bb:CC:dd:EE", u"eth 0A:bb:CC:dd:EE"},              // five pairs stay
        {u"eth0A:bb:CC:dd:EE:ff", u"eth0A:bb:CC:dd:EE:ff"},          // no blank before it
        {u"eth 0A:bb:CC:dd:EE:ff:11", u"eth 0A:bb:CC:dd:EE:ff:11"},  // a seventh pair
        {u"eth 0G:bb:CC:dd:EE:ff", u"eth 0G:bb:CC:dd:EE:ff"},
        {u"Intel(R) Ethernet 00:11:22:33:44:55", u"Intel(R) Ethernet"},
        {u" 00:11:22:33:44:55", u""},
        {u"", u""},
    };
    for (const row& r : rows) EXPECT_EQ(demon::strip_trailing_mac(r.in), r.out);
}

}  // namespace
