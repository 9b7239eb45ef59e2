// silent_uninstall_test.cpp: setup.exe of the package, run from an
// installation that the test makes as the install thread leaves one, with
// "-uninstall -silent": the log from the first line of the uninstallation
// to its last, the registry, the program group and the program files gone,
// and setup.exe and its emptied folder removed by the copy of setup that
// runs after it, which marks its own file for deletion at the next restart
// by the name it was started under.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/registry/winreg_key.h"
#include "installer/main/tests/run_program.h"
#include "installer/threads/tests/package_install.h"
#include "installer/threads/tests/threads_fixture.h"

namespace {

namespace fs = std::filesystem;

struct silent_uninstall : threads_fixture {
    fs::path folder = host("Program Files/Korvalune");

    silent_uninstall()
    {
        package_install::windows_10();
        ::setenv("SETUP_TEST_VELKOND_CODE", "0", 1);
    }
    ~silent_uninstall() override { ::unsetenv("SETUP_TEST_VELKOND_CODE"); }

    std::string log_text() { return get("Windows/korvalune_setup.log"); }
    // The texts of the renames and deletions waiting for the next restart.
    std::vector<std::u16string> pending_renames()
    {
        cl::winreg_key key;
        std::vector<std::u16string> texts;
        if (cl::winreg_open(key, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", win::hkey_local_machine,
                            win::key_read))
            cl::winreg_query_multi_sz(key, u"PendingFileRenameOperations", texts);
        return texts;
    }
};

TEST_F(silent_uninstall, setup_removes_the_installation_and_then_itself)
{
    std::u16string group;
    ASSERT_TRUE(package_install::install(root.path() / "c", fs::path(SETUP_BUILD) / "setup_package", TEST_VELKOND,
                                         group));
    ASSERT_FALSE(group.empty());
    ASSERT_TRUE(exists(host_name(group)));

    EXPECT_EQ(run_program(u"\"C:\\Program Files\\Korvalune\\setup.exe\" -uninstall -silent"), 0u);
    const std::string text = log_text();
    const size_t start = text.find("Starting uninstall process.");
    ASSERT_NE(start, std::string::npos) << text;
    const size_t own = text.find("Self-deleting file C:\\Program Files\\Korvalune\\setup.exe.", start);
    EXPECT_NE(own, std::string::npos) << text;
    const size_t call = text.find("Calling \"C:\\", own);
    ASSERT_NE(call, std::string::npos) << text;
    const std::string line = text.substr(call, text.find('\n', call) - call);
    EXPECT_NE(line.find("\\DEL"), std::string::npos) << line;
    EXPECT_NE(line.find(".EXE\" -delete "), std::string::npos) << line;
    EXPECT_NE(line.find(" \"C:\\Program Files\\Korvalune\\setup.exe\""), std::string::npos) << line;
    EXPECT_NE(text.find("Driver uninstallation finished with code 0", start), std::string::npos);
    EXPECT_NE(text.find("Uninstall process complete.", call), std::string::npos) << text;

    // The copy removes setup.exe and the folder once setup has ended.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fs::exists(folder) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(folder)) << "setup.exe and its folder";
    EXPECT_FALSE(exists(host_name(group))) << "the program group";

    // The copy's last step, by the name it was started under (its file is
    // already gone).
    const auto copy_marked = [&](std::u16string& entry) {
        for (const std::u16string& text : pending_renames())
            if (text.find(u"\\DEL") != std::u16string::npos) entry = text;
        return !entry.empty();
    };
    std::u16string entry;
    const auto marked = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!copy_marked(entry) && std::chrono::steady_clock::now() < marked)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(entry.empty()) << "no restart deletion of the copy";
    EXPECT_EQ(entry.rfind(u"\\??\\C:\\", 0), 0u) << std::string(entry.begin(), entry.end());
    EXPECT_EQ(entry.substr(entry.size() - 4), u".EXE") << std::string(entry.begin(), entry.end());

    cl::winreg_key key;
    for (const char16_t* gone : {u"Software\\Tumo\\Korvalune\\13.10", entry_key})
        EXPECT_FALSE(cl::winreg_open(key, gone, win::hkey_local_machine, win::key_read));
    EXPECT_FALSE(cl::winreg_open(key, u".tuhta", win::hkey_classes_root, win::key_read));
    std::u16string value;
    ASSERT_TRUE(cl::winreg_open(key, run_key, win::hkey_local_machine, win::key_read));
    EXPECT_FALSE(cl::winreg_query_string(key, u"Korvalune", value));
}

}  // namespace
