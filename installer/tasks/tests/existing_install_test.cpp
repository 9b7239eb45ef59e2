// existing_install_test.cpp: the installed product found through its
// version keys and the old ini file, and the small text helpers.
#include "installer/tasks/existing_install.h"

#include <gtest/gtest.h>

#include "common/registry/winreg_key.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/tests/setup_fixture.h"

namespace {

// Runs the installer's search for an installed product against a test machine's registry and
// folders. The constructor fills the shared setup settings with the product name before each test
// body, since the search reads them. One helper registers a folder under a version key and the
// other reads the key back, so a test can tell a skipped entry from one the search deleted. The
// second test needs no registered version: it feeds literal strings and one ini file to the
// parsing helpers.
struct existing_install : setup_fixture {
    existing_install()
    {
        setup::settings().registry_product = u"Korvalune";
        setup::settings().product = u"Korvalune";
    }
    void homedir(const std::u16string& version, const std::u16string& dir)
    {
        ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, (u"Software\\Tumo\\Korvalune\\" + version).c_str(),
                                            u"homedir", dir));
    }
    bool has_homedir(const std::u16string& version)
    {
        cl::winreg_key key;
        std::u16string v;
        return cl::winreg_open(key, (u"Software\\Tumo\\Korvalune\\" + version).c_str(), win::hkey_local_machine,
                               win::key_read) &&
               cl::winreg_query_string(key, u"homedir", v);
    }
};

TEST_F(existing_install, the_newest_version_with_a_folder_wins)
{
    std::u16string home;
    // Starts at 77 so that the 0 checked below must have been written by the failing search
    // itself.
    uint32_t version = 77;
    EXPECT_FALSE(setup::find_homedir(u"Korvalune", 0, home, &version));
    EXPECT_EQ(version, 0u);

    std::filesystem::create_directories(host("K13"));
    std::filesystem::create_directories(host("K1310"));
    // A key name turns into a number as major times 100 plus minor: "13.10" gives 1310 and "13.00"
    // gives 1300, so 13.10 is the newer one.
    homedir(u"13.10", u"C:\\K1310");
    homedir(u"13.00", u"C:\\K13");
    homedir(u"Installer", u"C:\\K13");   // not a version
    EXPECT_TRUE(setup::find_homedir(u"Korvalune", 0, home, &version));
    EXPECT_EQ(home, u"C:\\K1310\\");
    EXPECT_EQ(version, 1310u);

    // std::filesystem::remove deletes a folder only when it is empty, which K1310 is.
    std::filesystem::remove(host("K1310"));   // a deleted folder: its value goes, the next lower wins
    EXPECT_TRUE(setup::find_homedir(u"Korvalune", 0, home, &version));
    EXPECT_EQ(home, u"C:\\K13\\");
    EXPECT_EQ(version, 1300u);
    EXPECT_FALSE(has_homedir(u"13.10"));
    EXPECT_NE(trace.find("removing bad homedir 'C:\\K1310' from registry\n"), std::string::npos);

    // The requested version's own key comes first.
    std::filesystem::create_directories(host("K12"));
    homedir(u"12.00", u"C:\\K12");
    // 13.00 is still registered and its folder exists, so a plain newest-first search would answer
    // 1300 here.
    EXPECT_TRUE(setup::find_homedir(u"Korvalune", 1200, home, &version));
    EXPECT_EQ(home, u"C:\\K12\\");
    EXPECT_EQ(version, 1200u);

    // The trace still holds the line about the removed homedir, and the check below compares the
    // whole text.
    trace.clear();
    std::u16string dir;
    uint32_t build = 0;
    setup::find_installed_version(dir, version, build);
    EXPECT_EQ(dir, u"C:\\K13\\");
    EXPECT_EQ(version, 1300u);
    EXPECT_EQ(trace, "Found Korvalune v13.00.0 in directory C:\\K13\\.\n");
}

TEST_F(existing_install, small_text_helpers)
{
    const char16_t line[] = u"\"C:\\Program Files\\K\\setup.exe\" -uninstall -x";
    EXPECT_EQ(std::u16string(setup::skip_program_name(line)), u"-uninstall -x");
    EXPECT_EQ(std::u16string(setup::skip_program_name(u"setup.exe")), u"");
    EXPECT_EQ(setup::skip_program_name(nullptr), nullptr);

    struct drive_row {
        const char16_t *a, *b;
        bool same;
    };
    // Letters compare without case, and a bare "c" counts as drive C even without its colon. A
    // network path or an empty string has no drive letter to match.
    const drive_row drives[] = {{u"c:\\x", u"C:\\y", true},   {u"C:\\x", u"D:\\x", false},
                                {u"C:\\x", u"\\\\srv\\s", false}, {u"", u"C:\\", false},
                                {u"c", u"C:\\", true}};
    for (const drive_row& r : drives) EXPECT_EQ(setup::same_drive(r.a, r.b), r.same);

    // The parser skips what stands before the first digit and cuts the text after the last one:
    // "ab12 345" gives 12 and leaves " 345". With no digits left it returns false and keeps the
    // caller's 345.
    std::u16string numbers = u"ab12 345";
    uint32_t n = 0;
    EXPECT_TRUE(setup::parse_leading_number(numbers, n));
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(numbers, u" 345");
    EXPECT_TRUE(setup::parse_leading_number(numbers, n));
    EXPECT_EQ(n, 345u);
    EXPECT_EQ(numbers, u"");
    EXPECT_FALSE(setup::parse_leading_number(numbers, n));
    EXPECT_EQ(n, 345u);

    EXPECT_FALSE(setup::installed_oem_is_partner());
    // The checks below depend on this file; before it exists the partner question is answered with
    // false.
    put("ProgramData/Tumo/Korvalune/install.ini", "[Installer]\noem_name=PARTNER\nproduct=Korvalune Partner\n");
    EXPECT_TRUE(setup::is_partner_oem_install());
    EXPECT_EQ(setup::get_installed_install_ini_oem_name(), u"PARTNER");
}

}  // namespace
