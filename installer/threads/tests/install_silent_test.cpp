// install_silent_test.cpp: setup.exe of the build's package run silently
// from a folder of the machine root: a fresh installation with nthost
// running the driver and the real velkond installing it, the service and
// the filter, which the installed setup's update uninstall then removes;
// an update whose removal of the old driver asks for a restart first; and a
// setup ended from outside while it copies, whose log goes as far as it got.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/registry/winreg_key.h"
#include "driver/module/tests/nthost_process.h"
#include "installer/actionlog/action_log_store.h"
#include "installer/main/tests/run_program.h"
#include "installer/tasks/tests/service_cleanup.h"
#include "platform/netcfg/netcfg.h"
#include "platform/machine/test_root.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/service/service.h"
#include "platform/win32/service/service_state.h"

namespace {

namespace fs = std::filesystem;

// A key that cannot be opened and a value that cannot be read as a string both give "(none)". An
// empty value comes back as empty text, so the check of oem_name below can tell an empty value
// from a missing one.
std::u16string value(const std::u16string& key, const char16_t* name, win::hkey root = win::hkey_local_machine)
{
    cl::winreg_key k;
    std::u16string text;
    if (!cl::winreg_open(k, key.c_str(), root, win::key_read) || !cl::winreg_query_string(k, name, text))
        return u"(none)";
    return text;
}

// Only the opening for reading counts: a key that is there but refuses read access would be
// reported as missing too.
bool key_exists(const std::u16string& key, win::hkey root = win::hkey_local_machine)
{
    cl::winreg_key k;
    return cl::winreg_open(k, key.c_str(), root, win::key_read);
}

// 0 stands for no service manager, no such service or a failed query. Windows numbers its service
// states from 1 (stopped), so 0 can't be mistaken for a service that is there but stopped; the
// check after the update uninstall depends on this.
uint32_t service_state(const char16_t* name)
{
    uint32_t state = 0;
    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    if (!manager) return 0;
    if (win::sc_handle s = win::open_service_w(manager, name, win::service_all_access)) {
        win::service_status st;
        if (win::query_service_status(s, &st)) state = st.current_state;
        // Windows keeps a service marked for deletion in its database until the last handle to it
        // is closed, so a handle left open here could hold up the removal that the test runs
        // later.
        win::close_service_handle(s);
    }
    win::close_service_handle(manager);
    return state;
}


// Each test gets its own machine root and its own copy of the built package, so it can replace
// package files without changing the build's output. The order of the members matters: package is
// made from root's path, so root has to be built first.
struct silent_setup : ::testing::Test {
    machine::test_root root;
    fs::path package = root.path() / "c" / "Setup";

    silent_setup() { fs::copy(fs::path(SETUP_BUILD) / "setup_package", package, fs::copy_options::recursive); }
    // C:\Setup in the command line is the folder c/Setup under the root that the constructor
    // filled. A test has to exchange package files before this call.
    uint32_t run_setup() { return run_program(u"\"C:\\Setup\\setup.exe\" -silent -nowebview -nostart"); }
    std::string log()
    {
        // Its lines end with CR LF.
        std::ifstream in(root.path() / "c" / "Windows" / "korvalune_setup.log", std::ios::binary);
        // A log that does not exist gives empty text, so the searches in it fail as ordinary test
        // failures.
        std::string text(std::istreambuf_iterator<char>(in), {});
        std::erase(text, '\r');
        return text;
    }
};

TEST_F(silent_setup, a_fresh_root_with_nthost_gets_the_product_which_the_update_uninstall_takes_out)
{
    struct cleanup {
        // A failed ASSERT leaves the test by returning, so only a destructor removes the service
        // on every way out. On the full path it runs after the service has already been removed.
        ~cleanup() { remove_service(u"KorvaluneS"); }
    } later;
    // The service core as the test service: the install registers and
    // starts what the package holds as kez.exe.
    fs::copy_file(TEST_SERVICE, package / "kez.exe", fs::copy_options::overwrite_existing);
    // The driver's host has to report ready before setup starts, or the driver installation would
    // race with its start.
    nthost_test::nthost_process host({"--module", DRIVER_MODULE});
    ASSERT_TRUE(host.wait_for_line("nthost: ready")) << host.all_output();

    EXPECT_EQ(run_setup(), 0u);
    const std::string text = log();
    const size_t start = text.find("Starting installation.\n");
    // Stops here when the line is missing. Finding it also proves that the text has at least 23
    // characters, which the substr further down needs in order not to throw.
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_NE(text.find("Driver installation finished with code 0: driver (un)installation ok\n", start),
              std::string::npos)
        << text;
    // "Installation complete." with its line end is 23 characters, so this compares the very end
    // of the log: nothing may be written after it.
    EXPECT_EQ(text.substr(text.size() - 23), "Installation complete.\n") << text;
    EXPECT_EQ(text.find("INSTALL FAILED"), std::string::npos) << text;

    const std::u16string inst = u"C:\\Program Files\\Korvalune", brand = u"Software\\Tumo\\Korvalune";
    EXPECT_EQ(value(brand + u"\\13.10", u"homedir"), inst);
    // velkond's install writes it again, with its trailing backslash.
    EXPECT_EQ(value(brand, u"install_dir").rfind(inst, 0), 0u);
    EXPECT_EQ(value(brand, u"program_data_dir"), u"C:\\ProgramData\\Tumo\\Korvalune\\");
    EXPECT_EQ(value(brand, u"version"), u"13.10");
    EXPECT_EQ(value(brand, u"build"), u"3004");
    EXPECT_EQ(value(brand, u"oem_name"), u"");
    EXPECT_EQ(value(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", u"Korvalune"),
              u"\"C:\\Program Files\\Korvalune\\korvalune.exe\"");
    EXPECT_TRUE(key_exists(u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalune"));
    EXPECT_TRUE(key_exists(u".tuhta", win::hkey_classes_root));
    std::ifstream global_file(root.path() / "c" / "ProgramData" / "Tumo" / "Korvalune" / "global.ini");
    const std::string global((std::istreambuf_iterator<char>(global_file)), {});
    EXPECT_NE(global.find("send_usage_stats=0"), std::string::npos) << global;
    EXPECT_NE(global.find("fulllangid="), std::string::npos) << global;
    setup::action_log saved;
    ASSERT_TRUE(setup::action_log_load(saved, brand + u"\\13.10\\Installer"));
    // back() on an empty deque is undefined, so the test must end here if nothing was saved.
    ASSERT_FALSE(saved.records.empty());
    EXPECT_EQ(saved.records.back().kind, 5u);
    EXPECT_EQ(saved.records.back().args, std::deque<std::u16string>{brand + u"\\13.10\\Installer"});

    // The driver in the store, the filter bound, the service running.
    EXPECT_FALSE(win::driver_store_package_of(u"oem0.inf").empty());
    // The whole list is compared, so a filter bound twice or another component left behind fails
    // as well.
    EXPECT_EQ(com::netcfg_installed_components(), std::vector<std::u16string>{u"korvalune"});
    EXPECT_EQ(value(u"SYSTEM\\CurrentControlSet\\Services\\KorvaluneS", u"ImagePath"),
              u"\"C:\\Program Files\\Korvalune\\kez.exe\" -service");
    EXPECT_EQ(service_state(u"KorvaluneS"), win::service_running);
    EXPECT_TRUE(fs::exists(root.path() / "c/ProgramData/Tumo/Korvalune/pub/images"));
    EXPECT_FALSE(fs::is_empty(root.path() / "c/ProgramData/Tumo/Korvalune/pub/images"));
    // The package's ProgramData files belong in the machine's ProgramData folder, as checked
    // above; a second copy below the program folder would mean that the folder was copied along
    // with the programs.
    EXPECT_FALSE(fs::exists(root.path() / "c/Program Files/Korvalune/ProgramData"));
    EXPECT_TRUE(fs::exists(root.path() / "c/Program Files/Korvalune/korvalune.exe"));

    // The installed setup as a newer one starts it for an update: it loads
    // velkond to remove the driver, frees it, undoes its installation and
    // ends by its exit code, writing no crash dump.
    const uint32_t update = run_program(u"\"C:\\Program Files\\Korvalune\\setup.exe\" -updateuninstall");
    // Either exit code passes; the rollback line in the log and the missing service and library
    // below show that the removal was really done.
    EXPECT_TRUE(update == 0 || update == 2) << update << "\n" << log();
    EXPECT_NE(log().find("Rollback complete.\n"), std::string::npos);
    EXPECT_EQ(service_state(u"KorvaluneS"), 0u) << "the service is gone";
    EXPECT_FALSE(fs::exists(root.path() / "c/Program Files/Korvalune/velkond.dll"));
    // Walks the whole drive C, since a dump could be written to any folder.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root.path() / "c"))
        EXPECT_NE(e.path().extension(), ".dmp") << e.path();

    remove_service(u"KorvaluneS");
    // The host must still be alive after the driver came and went, and must end with code 0 when
    // asked to stop.
    EXPECT_EQ(host.stop(SIGTERM), 0) << host.all_output();
}

TEST_F(silent_setup, an_update_whose_old_driver_removal_needs_a_restart_installs_nothing_yet)
{
    // The new library of the package removes the old driver and answers 2.
    fs::copy_file(TEST_VELKOND, package / "velkond.dll", fs::copy_options::overwrite_existing);
    fs::create_directories(root.path() / "c" / "Old");
    // The homedir value under 13.00 and an empty folder are all there is of the old version, and
    // that is enough for setup to start the driver removal.
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_local_machine, u"Software\\Tumo\\Korvalune\\13.00", u"homedir",
                                        u"C:\\Old"));
    ::setenv("TEST_VELKOND_uninstall_driver_ex", "2", 1);
    // The variable is set only around this run: setup inherits it, and it is cleared before the
    // first check so that it can't reach a later test in the same process.
    const uint32_t code = run_setup();
    ::unsetenv("TEST_VELKOND_uninstall_driver_ex");
    // The exit code is 0 although nothing was installed, so only the log and the missing folder
    // and key show that setup stopped for the restart.
    EXPECT_EQ(code, 0u);
    const std::string text = log();
    const size_t removal = text.find("Driver uninstallation finished with code 2: ");
    ASSERT_NE(removal, std::string::npos) << text;
    // Searched from the removal's line on, so the banner must come after the answer 2.
    EXPECT_NE(text.find("**********     INSTALL NEEDS REBOOT TO CONTINUE     **********\n", removal),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Installation complete.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Installing driver.\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(root.path() / "c/Program Files/Korvalune"));
    EXPECT_FALSE(key_exists(u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalune"));
}

TEST_F(silent_setup, a_setup_killed_while_it_copies_leaves_its_log_as_far_as_it_got)
{
    fs::copy_file(TEST_VELKOND, package / "velkond.dll", fs::copy_options::overwrite_existing);
    win::process_information info;
    // Started directly instead of through run_setup, which gives the exit code and so comes back
    // only when setup has ended; this test needs the handle of a setup that is still running.
    ASSERT_TRUE(win::create_process_w(nullptr, u"\"C:\\Setup\\setup.exe\" -silent -nowebview -nostart", nullptr,
                                      nullptr, false, 0, nullptr, nullptr, nullptr, &info));
    const fs::path copied = root.path() / "c/Program Files/Korvalune/korvalune.exe";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Ends on the first of three events: the file appears, 120 seconds pass or setup ends by
    // itself. The wait of 0 only asks whether the process still runs.
    while (!fs::exists(copied) && std::chrono::steady_clock::now() < until &&
           win::wait_for_single_object(info.process, 0) == win::wait_timeout)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Fails if setup has already ended, since Windows refuses to terminate a process that is gone.
    EXPECT_TRUE(win::terminate_process(info.process, 1)) << "setup ended before it copied the tray program";
    // terminate_process only starts the ending, so the log is read after the process is really
    // gone.
    win::wait_for_single_object(info.process, 60000);
    win::close_handle(info.process);
    win::close_handle(info.thread);
    const std::string text = log();
    // A killed process gets no chance to write out what it holds back, so these lines must have
    // reached the file while setup was running.
    EXPECT_NE(text.find("Starting installation.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Copying files to installation directory.\n"), std::string::npos) << text;
}

}  // namespace
