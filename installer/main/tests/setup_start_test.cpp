// setup_start_test.cpp: setup.exe started from a copy of the package in a
// machine root: the version gate, the check of its own name, the settings'
// boxes, the log and its header, and the exit codes.
#include "installer/main/setup_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/crash/crash_handler.h"
#include "common/registry/winreg_key.h"
#include "installer/main/install_settings.h"
#include "installer/main/tests/run_program.h"
#include "platform/machine/test_root.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/wait.h"

namespace {

namespace fs = std::filesystem;

// Lays out the setup package under Program Files of a private machine root, starts the real
// setup.exe there through run_program and judges it by what it leaves behind: the exit code, the
// log and the recorded message boxes. The constructor copies the package and writes a supported
// Windows version to the registry; a test calls version() again to change it before its next run.
// Files in the root outlive a single run, so a test that compares one whole deletes the older one
// first. The last test starts no process and calls the dump code directly.
struct setup_start : ::testing::Test {
    machine::test_root root;
    // Built from root.path(), so root has to stay declared above it.
    fs::path install = root.path() / "c" / "Program Files" / "Korvalune";

    setup_start()
    {
        fs::create_directories(install);
        for (const char* name : {"setup.exe", "install.ini", "setupml.txt", "fileauth.txt", "license.txt"})
            fs::copy_file(fs::path(SETUP_BUILD) / "setup_package" / name, install / name);
        version(10, 0, u"19045", u"19041.1.amd64fre.vb_release.191206-1406");
    }
    // A fatal gtest assertion needs a function that returns void, so the registry work cannot
    // stand in the constructor itself. If the key cannot be created, the values below are not
    // written and the test is marked as failed.
    void version(uint32_t major, uint32_t minor, const char16_t* build, const char16_t* lab)
    {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", win::hkey_local_machine,
                                      0, win::key_all_access));
        cl::winreg_set_value(key, u"CurrentMajorVersionNumber", &major, 4, 4);
        cl::winreg_set_value(key, u"CurrentMinorVersionNumber", &minor, 4, 4);
        cl::winreg_write_string(win::hkey_local_machine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                u"CurrentBuildNumber", build);
        cl::winreg_write_string(win::hkey_local_machine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                u"BuildLab", lab);
    }
    uint32_t run(const std::u16string& line) { return run_program(line); }
    // A file that is missing or cannot be opened reads as an empty text, so the checks need no
    // separate case for it.
    std::string read(const fs::path& file)
    {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The log's lines without their CR and the time in front of each.
    std::string log()
    {
        std::string out;
        std::istringstream in(read(root.path() / "c" / "Windows" / "korvalune_setup.log"));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Everything up to the first blank is cut as the time: "12:00:00 Starting wizard."
            // becomes "Starting wizard.". A line without a blank is kept whole.
            const size_t blank = line.find(' ');
            out += (blank == std::string::npos ? line : line.substr(blank + 1)) + "\n";
        }
        return out;
    }
    std::string boxes() { return read(root.path() / "message_boxes.log"); }
};

const char16_t setup_line[] = u"\"C:\\Program Files\\Korvalune\\setup.exe\"";

TEST_F(setup_start, the_log_begins_with_its_header_and_the_wizard_runs)
{
    EXPECT_EQ(run(std::u16string(setup_line) + u" -uninstall"), 0u);
    const std::string text = log();
    const size_t first = text.find("Korvalune (x64) v13.10.3004 installer.\n");
    // Position 0 means that nothing is written before the header; a missing header gives npos and
    // fails here too.
    EXPECT_EQ(first, 0u) << text;
    EXPECT_NE(text.find("Command line: \"C:\\Program Files\\Korvalune\\setup.exe\" -uninstall\n"), std::string::npos);
    // Build 19045 yields the name 22H2, while the brackets hold the BuildLab value just as the
    // constructor stored it, with its own number 19041.
    EXPECT_NE(text.find("OS build is Windows 10 22H2 (x64) (19041.1.amd64fre.vb_release.191206-1406)\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Windows directory is \"C:\\Windows\\\", system directory is \"C:\\Windows\\System32\\\".\n"),
              std::string::npos);
    EXPECT_NE(text.find("member of admin group"), std::string::npos);
    // The uninstall wizard has pages, which no screen shows here.
    EXPECT_NE(text.find("Starting wizard.\nWizard returned -1 (error starting wizard).\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Internal version"), std::string::npos);
    EXPECT_NE(boxes().find("\nError starting wizard.\n"), std::string::npos) << boxes();
}

TEST_F(setup_start, version_texts_builds_and_no_log)
{
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before setup.exe starts. The text of version2 takes the place of 13.10 in the header and the
    // build number still follows it: "v13.10 beta.3004".
    std::ofstream(install / "version.ini") << "[version]\nversion2=13.10 beta\n";
    version(10, 0, u"26200", u"lab26200");
    // Has to run before the start that does write a log, or the file would already exist for the
    // check below.
    EXPECT_EQ(run(std::u16string(setup_line) + u" -nolog"), 0u);
    EXPECT_FALSE(fs::exists(root.path() / "c" / "Windows" / "korvalune_setup.log"));
    EXPECT_EQ(run(setup_line), 0u);
    const std::string text = log();
    EXPECT_NE(text.find("Korvalune (x64) v13.10 beta.3004 installer.\nInternal version: 13.10\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("OS build is ???? (x64) (lab26200)\n"), std::string::npos);
}

TEST_F(setup_start, exit_codes_and_boxes_of_the_start)
{
    // Version 6.0 is refused with exit code 1 before a log is created. The 0x10 in the box line is
    // the error icon.
    version(6, 0, u"6002", u"");
    EXPECT_EQ(run(setup_line), 1u);
    EXPECT_EQ(boxes(), "box 0x00000010 answer 1 title Korvalune\nOperating system not supported.\n.\n");
    EXPECT_FALSE(fs::exists(root.path() / "c" / "Windows" / "korvalune_setup.log"));
    version(10, 0, u"19045", u"");
    // Clears the box of the refused start, so that the next checks see just the later ones.
    fs::remove(root.path() / "message_boxes.log");

    // A copy, so setup.exe itself stays in the folder: what counts is the name of the program that
    // was started. The refusal still ends with exit code 0, but no wizard is started.
    fs::copy_file(install / "setup.exe", install / "setup(1).exe");
    EXPECT_EQ(run(u"\"C:\\Program Files\\Korvalune\\setup(1).exe\""), 0u);
    EXPECT_NE(boxes().find("You must not rename setup.exe!\nName is now 'setup(1).exe'\n"), std::string::npos)
        << boxes();
    EXPECT_EQ(log().find("Starting wizard."), std::string::npos);

    // A name that differs only in case is accepted, and the run gets as far as the wizard.
    fs::rename(install / "setup.exe", install / "SETUP.EXE");
    EXPECT_EQ(run(u"\"C:\\Program Files\\Korvalune\\SETUP.EXE\""), 0u);
    // No screen to show the install wizard on.
    EXPECT_NE(log().find("Starting wizard.\nWizard returned -1 (error starting wizard).\n"), std::string::npos);
    EXPECT_NE(boxes().find("title Korvalune\nError starting wizard.\n"), std::string::npos) << boxes();

    // The box log is compared as a whole below, so the boxes of the earlier runs have to go.
    fs::remove(root.path() / "message_boxes.log");
    std::ofstream(install / "install.ini") << "[Other]\nproduct=x\n";
    EXPECT_EQ(run(u"\"C:\\Program Files\\Korvalune\\SETUP.EXE\""), 3u);   // ended abnormally
    EXPECT_EQ(boxes(), "box 0x00000000 answer 1 title Missing entry in install.ini\nMissing 'registry_product'\n.\n");
}

TEST(setup_dump, the_settings_texts_and_the_unwritten_log_go_into_a_dump)
{
    setup::install_settings s;
    s.product = u"Korvalune product text";
    s.logfile = u"korvalune_setup.log";
    setup::setup_dump_data data;
    data.settings = &s;
    // The crash data is shared by the whole process, so ranges left by other code are dropped
    // before counting on an empty set.
    cl::crash().dump_ranges.clear();
    setup::add_setup_data_to_dump(nullptr);
    EXPECT_TRUE(cl::crash().dump_ranges.empty());
    setup::add_setup_data_to_dump(&data);
    auto& ranges = cl::crash().dump_ranges;
    ASSERT_TRUE(ranges.contains(uint64_t(reinterpret_cast<uintptr_t>(s.product.data()))));
    // The range is keyed by the address of the text and its length is in bytes with the closing
    // zero: 22 characters give (22 + 1) * 2 = 46.
    EXPECT_EQ(ranges.at(uint64_t(reinterpret_cast<uintptr_t>(s.product.data()))), int32_t((s.product.size() + 1) * 2));
    EXPECT_TRUE(ranges.contains(uint64_t(reinterpret_cast<uintptr_t>(s.logfile.data()))));
    EXPECT_FALSE(ranges.contains(uint64_t(reinterpret_cast<uintptr_t>(s.readme.data()))));   // empty: left out
    // The ranges point into s, which dies with this test, so they must not stay in the shared
    // crash data.
    ranges.clear();
}

}  // namespace
