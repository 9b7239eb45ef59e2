// ini_typed_test.cpp: typed reads with their defaults and force flag, and
// the typed writes of the ini object, through a file on the machine root.
#include "demon/system/ini_typed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/machine/test_root.h"

namespace {

// Puts an ini file on the machine root and reads it through the typed helpers, then lets an ini
// object write values and reads them back as plain text. The read test rewrites the file halfway,
// so its later checks rest on the new content.
TEST(ini_typed, reads_answer_the_default_when_missing_or_forced)
{
    machine::test_root root;
    std::ofstream(root.path() / "c" / "a.ini", std::ios::binary)
        << "[All]\r\nname=Gr\xFC\xDF\r\non=2\r\noff=0\r\nword=yes\r\n";   // ANSI
    cl::ini_file ini;
    ini.set_file(u"C:\\a.ini", false);
    EXPECT_EQ(demon::ini_get_wstring(ini, u"All", u"name", u"d", false), u"Gr\u00FC\u00DF");
    // The force flag wins over a value that is present: name is in the file, yet the default comes
    // back.
    EXPECT_EQ(demon::ini_get_wstring(ini, u"all", u"NAME", u"d", true), u"d");
    EXPECT_EQ(demon::ini_get_wstring(ini, u"All", u"none", u"d", false), u"d");
    EXPECT_EQ(demon::ini_get_wstring_def(ini, u"All", u"none", u"taken", false), u"taken");
    EXPECT_EQ(demon::ini_get_astring(ini, u"All", u"name", "d", false), "Gr\xFC\xDF");   // ANSI
    EXPECT_EQ(demon::ini_get_astring(ini, u"All", u"none", "d", false), "d");
    // The value is 2, so a number other than 1 counts as true as well.
    EXPECT_TRUE(demon::ini_get_bool(ini, u"All", u"on", false, false));
    EXPECT_FALSE(demon::ini_get_bool(ini, u"All", u"on", false, true));
    EXPECT_FALSE(demon::ini_get_bool(ini, u"All", u"off", true, false));
    EXPECT_FALSE(demon::ini_get_bool(ini, u"All", u"word", true, false));   // no number: 0
    EXPECT_TRUE(demon::ini_get_bool(ini, u"All", u"none", true, false));

    // The fresh read sees a change made on disk.
    std::ofstream(root.path() / "c" / "a.ini", std::ios::binary) << "[All]\r\noff=1\r\n";
    // The file time is pushed five seconds ahead so that the rewrite shows even when both writes
    // fall into the same clock step.
    std::filesystem::last_write_time(root.path() / "c" / "a.ini",
                                     std::filesystem::file_time_type::clock::now() + std::chrono::seconds(5));
    // The old file had off=0 and the default is false, so true can only come from the new content.
    EXPECT_TRUE(demon::ini_get_bool_fresh(ini, u"All", u"off", false));
    EXPECT_TRUE(demon::ini_get_bool_fresh(ini, u"All", u"none", true));
}

TEST(ini_typed, writes_format_their_values)
{
    machine::test_root root;
    cl::ini_file ini;
    // Only the folder is made; b.ini does not exist until the first write.
    std::filesystem::create_directories(root.path() / "c" / "cfg");
    ini.set_file(u"C:\\cfg\\b.ini", false);
    EXPECT_TRUE(ini.set_formatted_int(u"All", u"i", -5, false));
    // The largest 64-bit value would come out as -1 if it were formatted as signed.
    EXPECT_TRUE(ini.set_uint64(u"All", u"u", 18446744073709551615ull, false));
    EXPECT_TRUE(ini.set_astring(u"All", u"a", "Gr\xFC\xDF", false));
    EXPECT_TRUE(ini.set_string(u"All", u"w", u"wide", false));
    std::u16string v;
    ASSERT_TRUE(ini.get_string(u"All", u"i", v));
    EXPECT_EQ(v, u"-5");
    ASSERT_TRUE(ini.get_string(u"All", u"u", v));
    EXPECT_EQ(v, u"18446744073709551615");
    ASSERT_TRUE(ini.get_string(u"All", u"a", v));
    EXPECT_EQ(v, u"Gr\u00FC\u00DF");
    // A line feed inside a value would break the entry into two lines of the file.
    EXPECT_FALSE(ini.set_astring(u"All", u"a", "two\nlines", false));   // refused as every put is
}

}  // namespace
