// shell_entries_test.cpp: what setup leaves in the shell: the uninstall
// entry written by setup.exe from its installation folder, program groups
// and the ".tuhta" file type.
#include "installer/actionlog/program_group.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "common/registry/winreg_key.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/com/com.h"
#include "platform/machine/root.h"
#include "installer/actionlog/tests/probe_output.h"

namespace {

using shell_entries = setup_fixture;

// Reads one text value of a key under HKEY_LOCAL_MACHINE. A key that cannot be opened gives an
// empty text instead of a failure of its own, so it shows up as a mismatch in the rows that expect
// some text.
std::u16string value(const std::u16string& key_path, const char16_t* name)
{
    cl::winreg_key key;
    std::u16string text;
    if (cl::winreg_open(key, key_path.c_str(), win::hkey_local_machine, win::key_read))
        cl::winreg_query_string(key, name, text);
    return text;
}

TEST_F(shell_entries, setup_writes_its_uninstall_entry_and_records_the_key)
{
    // The folder lies in the test's own root under "c", and the entry must name it as C:\Program
    // Files\Korvalune, as the expected rows below show.
    const std::filesystem::path folder = root.path() / "c" / "Program Files" / "Korvalune";
    std::filesystem::create_directories(folder);
    // The probe takes setup.exe's name and place, because it loads the language file from setup's
    // program folder and needs its settings before it writes the entry.
    std::filesystem::copy_file(SETUP_TASK_PROBE, folder / "setup.exe");
    std::filesystem::copy_file(std::filesystem::path(SETUP_BUILD) / "setup_package" / "setupml.txt",
                               folder / "setupml.txt");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the probe starts. The mlfile name must match the file copied above; readme and
    // info_url come back in the Readme and UrlInfoAbout rows.
    std::ofstream(folder / "install.ini")
        << "[Installer]\nproduct=Korvalune\nlogfile=s.log\noldlogfile=s.old\nmlfile=setupml.txt\ninstdir=Korvalune\n"
           "registry_product=Korvalune\nwebname=k\ndaemon_wnd_class=KORVALUNE CLASS\ninfo_filename=i\n"
           "alternate_homedir_regkey=Software\\Tumo\\Korvalune\nreadme=readme.txt\ninfo_url=https://example.invalid/k\n";
    // Both paths contain a space, so both are quoted: the probe must see exactly two arguments
    // after its name and returns 2 for another count.
    const std::string command = "\"" + (folder / "setup.exe").string() + "\" uninstall_entry 'C:\\Program Files\\Korvalune'";
    int status = 0;
    const std::string out = cl::test::probe_output(command, status);
    EXPECT_EQ(status, 0) << out;
    // The probe prints a record's kind and then its arguments, a space before each, one record to
    // a line. Exactly one record is expected here: kind 5 with the key's path, which carries no
    // root key name.
    EXPECT_EQ(out, "5 Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalune\n");

    const std::u16string key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalune";
    struct row {
        const char16_t* name;
        std::u16string text;
    };
    const row rows[] = {
        {u"DisplayName", u"Korvalune 13.10.3004"},
        {u"UninstallString", u"\"C:\\Program Files\\Korvalune\\setup.exe\" -uninstall"},
        {u"ModifyPath", u"\"C:\\Program Files\\Korvalune\\setup.exe\" -config"},
        {u"DisplayIcon", u"\"C:\\Program Files\\Korvalune\\setup.exe\""},
        {u"InstallLocation", u"C:\\Program Files\\Korvalune"},
        {u"Readme", u"C:\\Program Files\\Korvalune\\readme.txt"},
        {u"HelpLink", u""},
        {u"UrlInfoAbout", u"https://example.invalid/k?ver=13.10.3004"},
        {u"DisplayVersion", u"13.10.3004"},
        {u"Comments", u"Korvalune keeps games, voice and web pages quick while downloads keep the line full."},
    };
    // The expected text is narrowed character by character for the failure message, which works
    // because the rows hold plain ASCII.
    for (const row& r : rows) EXPECT_EQ(value(key, r.name), r.text) << std::string(r.text.begin(), r.text.end());
    cl::winreg_key entry;
    ASSERT_TRUE(cl::winreg_open(entry, key.c_str(), win::hkey_local_machine, win::key_read));
    uint32_t major = 0, minor = 0;
    // The two numbers are the first parts of the version text: 13.10.3004 gives 13 and 10.
    EXPECT_TRUE(cl::winreg_query_value(entry, u"VersionMajor", &major, 4, 4));
    EXPECT_TRUE(cl::winreg_query_value(entry, u"VersionMinor", &minor, 4, 4));
    EXPECT_EQ(major, 13u);
    EXPECT_EQ(minor, 10u);
}

TEST_F(shell_entries, program_groups_and_the_file_type)
{
    // COM is set up for this thread before the maker is built; the inner block ends the maker's
    // life before the file type is tested.
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    {
        demon::shell_link_maker maker;
        std::u16string path;
        ASSERT_TRUE(setup::create_program_group_dir(maker, path, u"Korvalune"));
        EXPECT_TRUE(setup::create_program_group_dir(maker, path, u"Korvalune"));   // there already
        // Puts a file into the group, so that the deletion below has to cope with a folder that is
        // not empty.
        put("ProgramData/Microsoft/Windows/Start Menu/Programs/Korvalune/x.lnk", "l");
        EXPECT_FALSE(setup::create_program_group_dir(maker, path, u"a\\b"));   // only the last folder is made
        EXPECT_TRUE(setup::delete_program_group(maker, u"Korvalune"));
        EXPECT_FALSE(exists("ProgramData/Microsoft/Windows/Start Menu/Programs/Korvalune"));
        // Deleting a group that is already gone counts as success, so an uninstall can be
        // repeated.
        EXPECT_TRUE(setup::delete_program_group(maker, u"Korvalune"));
        // The maker's special folder is the user's desktop, not the Programs folder in which the
        // groups above were made.
        EXPECT_EQ(maker.special_folder_path(), u"C:\\Users\\" + machine::user_name() + u"\\Desktop");
    }
    // Freeing null has to be harmless; the test passes this point simply by not crashing.
    setup::shell_free(nullptr);

    // Registering twice must work and trace its line both times. The comparison is exact, so
    // additional trace text would fail it too.
    setup::register_tuhta_type();
    setup::register_tuhta_type();
    EXPECT_EQ(trace, "File extension .tuhta registered.\nFile extension .tuhta registered.\n");
    cl::winreg_key key;
    ASSERT_TRUE(cl::winreg_open(key, u".tuhta", win::hkey_classes_root, win::key_read));
    std::u16string text;
    EXPECT_TRUE(cl::winreg_query_string(key, u"Content Type", text));
    EXPECT_EQ(text, u"application/hta");
    EXPECT_TRUE(cl::winreg_query_string(key, u"", text));
    EXPECT_EQ(text, u"");
    // Closed before the type is removed: Windows keeps a deleted key until its last handle is
    // closed, and the open after the removal has to fail.
    cl::winreg_close(key);
    EXPECT_TRUE(setup::unregister_tuhta_type());
    EXPECT_FALSE(cl::winreg_open(key, u".tuhta", win::hkey_classes_root, win::key_read));
    EXPECT_TRUE(setup::unregister_tuhta_type());   // gone already
}

}  // namespace
