// install_settings_test.cpp: install.ini read into the settings: values and
// defaults, the language sections, version.ini, and the boxes that end the
// process when a package lacks a value.
#include "installer/main/install_settings.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/machine/test_root.h"
#include "platform/win32/path/current_dir.h"

namespace {

// Reads install.ini files written for the test into fresh settings and compares the fields. This
// text is the complete base package; tests append language sections to it or take an entry away.
// Its odd blanks, and the entries it leaves out, serve the checks of trimming and defaults. A
// required value that is missing ends the process, so that case runs in a child process and is
// judged by the box it logged.
const char full_ini[] =
    "[Installer]\n"
    "version=1205\nlogfilesize=1000\nproduct=Korvalune\nlogfile=korvalune_setup.log\n"
    "oldlogfile=korvalune_setup.old\nmlfile=varoml.txt\ninstdir=Korvalune\ndaemon=korvalune.exe\n"
    "pg_name=  %? tools  \nsetup_icon_file= setup.ico \nregistry_product=Korvalune\nwebname=korvalune\n"
    "daemon_wnd_class=KorvaluneWnd\ninfo_filename=info.txt\nalternate_homedir_regkey=Software\\Old\n"
    "allow_silent=1\ncreate_program_group=0\n";

struct install_settings_fixture : ::testing::Test {
    machine::test_root root;
    std::filesystem::path dir = root.path() / "c" / "pkg";
    install_settings_fixture() { std::filesystem::create_directories(dir); }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
    std::string boxes()
    {
        std::ifstream in(root.path() / "message_boxes.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(install_settings_fixture, values_defaults_and_the_display_version)
{
    write("install.ini", full_ini);
    setup::install_settings s;
    // The defaults before anything is read; the file then replaces this version.
    EXPECT_EQ(s.internal_version, u"13.10");
    EXPECT_TRUE(s.skip_restore_point);
    setup::read_install_ini_in(s, u"Installer", u"C:\\pkg");
    EXPECT_EQ(s.program_dir, u"C:\\pkg\\");
    EXPECT_EQ(s.version, 1205u);
    // The number's last two digits become the part after the point: 1205 gives 12.05.
    EXPECT_EQ(s.internal_version, u"12.05");
    EXPECT_EQ(s.display_version, u"12.05");
    EXPECT_EQ(s.log_size_limit, 1000);
    EXPECT_EQ(s.product, u"Korvalune");
    // Blanks around a value are dropped, the one inside it stays.
    EXPECT_EQ(s.pg_name, u"%? tools");
    EXPECT_EQ(s.setup_icon_file, u"setup.ico");
    // This name and the next are built from the product, not read from the file.
    EXPECT_EQ(s.install_mutex_name, u"Korvalune_install_mutex");
    EXPECT_EQ(s.cancel_event_name, u"Korvalune_installer_user_cancel_event");
    EXPECT_TRUE(s.allow_silent);
    EXPECT_FALSE(s.create_program_group);
    EXPECT_TRUE(s.skip_restore_point);   // absent: on
    EXPECT_TRUE(s.install_webview);
    EXPECT_EQ(s.language_list_file, u"fileauth.txt");
    char16_t current[260] = {};
    // Reading the file also makes the package folder the current directory, which shows no
    // trailing backslash although program_dir has one.
    ASSERT_NE(win::get_current_directory_w(260, current), 0u);
    EXPECT_EQ(std::u16string(current), u"C:\\pkg");

    // version.ini changes only the version shown to the user; the internal one still comes from
    // install.ini.
    write("version.ini", "[version]\nversion2=12.05 beta\n");
    setup::read_install_ini_in(s, u"Installer", u"C:\\pkg\\");
    EXPECT_EQ(s.display_version, u"12.05 beta");
    EXPECT_EQ(s.internal_version, u"12.05");
}

TEST_F(install_settings_fixture, a_language_section_overrides_what_it_sets)
{
    struct row {
        const char* sections;
        const char16_t* product;
    };
    // The language asked for is 2055, or 0x807. Its own section comes first, then that of its
    // primary language, 0x807 & 0x3FF = 7, then 1031, which is 0x407, the same primary language
    // with the default sublanguage. 1036 has another primary language and is ignored.
    const row rows[] = {
        {"[1031]\nproduct=Korvalune DE\n", u"Korvalune DE"},
        {"[7]\nproduct=Korvalune 7\n[1031]\nproduct=Korvalune DE\n", u"Korvalune 7"},
        {"[2055]\nproduct=Korvalune CH\n[7]\nproduct=Korvalune 7\n", u"Korvalune CH"},
        {"[1036]\nproduct=Korvalune FR\n", u"Korvalune"},
    };
    for (const row& r : rows) {
        write("install.ini", std::string(full_ini) + r.sections);
        setup::install_settings s;
        setup::read_install_ini_for_language_in(s, 2055, u"C:\\pkg");
        EXPECT_EQ(s.product, r.product) << r.sections;
        // The mutex name follows the overridden product, so it is built after the language section
        // is applied.
        EXPECT_EQ(s.install_mutex_name, std::u16string(r.product) + u"_install_mutex");
        EXPECT_EQ(s.daemon, u"korvalune.exe");   // from [Installer]
        EXPECT_TRUE(s.allow_silent);
    }
}

// The finish page's link opens the product's web site: the shipped package
// names it, and the link is that page with the version behind it.
TEST_F(install_settings_fixture, the_shipped_package_names_the_page_of_the_finish_link)
{
    std::filesystem::copy_file(std::filesystem::path(SETUP_BUILD) / "setup_package" / "install.ini", dir / "install.ini");
    setup::install_settings s;
    setup::read_install_ini_in(s, u"Installer", u"C:\\pkg");
    // Only the scheme is checked, so the page itself may change.
    EXPECT_EQ(s.advertise.rfind(u"https://", 0), 0u) << std::string(s.advertise.begin(), s.advertise.end());
}

TEST_F(install_settings_fixture, a_missing_value_ends_the_process_after_its_box)
{
    struct row {
        std::string ini;
        const char* box;
    };
    std::string without_logfile = full_ini;
    // 28 is the length of the whole entry with its line break, so no empty line or half entry
    // remains.
    without_logfile.replace(without_logfile.find("logfile=korvalune_setup.log\n"), 28, "");
    std::string without_alternate = full_ini;
    // Turns the key into "xyzernate_homedir_regkey", so the value is still there but under a name
    // that setup does not look for.
    without_alternate.replace(without_alternate.find("alternate_homedir_regkey"), 3, "xyz");
    const row rows[] = {
        {"[Other]\nproduct=x\n", "Missing 'registry_product'"},
        {without_logfile, "Missing 'log_file_name'"},
        {without_alternate, "Missing 'alternate_homedir_regkey'"},
    };
    for (const row& r : rows) {
        write("install.ini", r.ini);
        // Each row needs a new log, or a box from the row before could satisfy the search.
        std::filesystem::remove(root.path() / "message_boxes.log");
        // The statement runs in a child process, whose abort ends only the child. The box is
        // logged to a file under the root, which this process can read afterwards.
        EXPECT_EXIT(
            {
                setup::install_settings s;
                setup::read_install_ini_in(s, u"Installer", u"C:\\pkg");
            },
            ::testing::KilledBySignal(SIGABRT), "");
        const std::string log = boxes();
        EXPECT_NE(log.find("title Missing entry in install.ini\n" + std::string(r.box) + "\n"), std::string::npos)
            << log;
    }
}

}  // namespace
