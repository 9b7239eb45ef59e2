// update_uninstall_test.cpp: both sides of the update uninstall. The old
// setup's side on an installation the test makes: removed (0, or 2 with a
// restart), the driver's locked network configuration (4), a file of the
// saved log locked (1, the driver installed again), a saved log that does
// not load. The new setup's side with a probe in place of the old setup:
// its command line, its exit codes, Cancel during the wait, and an old
// setup that is not there (the new library then removes the driver).
#include "installer/threads/update_uninstall.h"

#include <cstdlib>
#include <filesystem>

#include "common/registry/winreg_key.h"
#include "installer/threads/tests/threads_fixture.h"
#include "platform/win32/file/file.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/event.h"
#include "platform/win32/sync/wait.h"

namespace {

namespace fs = std::filesystem;

bool key_exists(const char16_t* key_path)
{
    cl::winreg_key key;
    return cl::winreg_open(key, key_path, win::hkey_local_machine, win::key_read);
}

struct old_setup : threads_fixture {
    old_setup()
    {
        setup::settings().program_dir = std::u16string(install_dir) + u"\\";
        setup::settings().version = 1310;
        place_velkond(install_dir);
    }
};

TEST_F(old_setup, the_exit_code_by_the_driver_removal_and_the_saved_log)
{
    struct row {
        const char* what;
        uint32_t driver;
        bool saved_log, locked;
        uint32_t exit;
        bool removed;
    };
    const row rows[] = {
        {"removed", 0, true, false, 0, true},
        {"removed, restart", 2, true, false, 2, true},
        {"driver failed with restart: still removed", 3, true, false, 2, true},
        {"driver failed: going on", 1, true, false, 0, true},
        {"network configuration locked", 4, true, false, 4, false},
        {"a file of the saved log locked", 0, true, true, 1, false},
        {"no saved log", 3, false, false, 2, false},
    };
    for (const row& r : rows) {
        cl::winreg_delete_key_tree(u"Software\\Tumo", win::hkey_local_machine);
        velkond.exports.clear();
        velkond.code = r.driver;
        setup::action_log log;
        if (r.saved_log) install(log);
        else put("Program Files/Korvalune/kez.exe", "kez");
        // A version key of an older installation, which the clean-up removes.
        cl::winreg_key old;
        ASSERT_TRUE(cl::winreg_create(old, u"Software\\Tumo\\Korvalune\\12.05", win::hkey_local_machine, 0,
                                      win::key_all_access));
        win::handle held = win::invalid_handle_value;
        if (r.locked)
            held = win::create_file_w(u"C:\\Program Files\\Korvalune\\korvalune.ini", win::generic_read,
                                      win::file_share_read, nullptr, win::open_existing, 0, nullptr);
        trace.clear();
        EXPECT_EQ(setup::update_uninstall(), r.exit) << r.what;
        if (held != win::invalid_handle_value) win::close_handle(held);

        EXPECT_EQ(trace.find("Stopping daemon.\nClosing process"), 0u) << r.what << "\n" << trace;
        EXPECT_NE(trace.find("Daemon stopped.\nUninstalling driver.\n"), std::string::npos) << r.what;
        EXPECT_EQ(velkond.exports.front(), "uninstall_driver_ex") << r.what;
        EXPECT_EQ(trace.find("Trying to continue.\n") != std::string::npos, r.driver != 4) << r.what;
        EXPECT_EQ(exists("Program Files/Korvalune/kez.exe"), !r.removed) << r.what;
        EXPECT_EQ(key_exists(undo_key), r.saved_log && !r.removed) << r.what << ": the saved log";
        if (r.removed) {
            EXPECT_FALSE(exists("Program Files/Korvalune/korvalune.ini")) << "no user file is kept back";
            EXPECT_FALSE(key_exists(entry_key));
        }
        const bool cleaned = r.exit != 4 && !r.locked;
        EXPECT_EQ(key_exists(u"Software\\Tumo\\Korvalune\\12.05"), !cleaned) << r.what << ": the version keys";
        const bool failed = trace.find("**********     UPDATE UNINSTALL FAILED     **********\n") != std::string::npos;
        EXPECT_EQ(failed, r.locked) << r.what;
        EXPECT_EQ(velkond.exports.size(), r.locked ? 2u : 1u) << r.what;
        if (r.locked) {
            EXPECT_EQ(velkond.exports.back(), "install_driver_ex") << "the driver installed again";
        }
    }
}

struct new_setup : setup_fixture {
    new_setup()
    {
        fs::create_directories(host("New"));
        fs::create_directories(host("probe"));
        fs::copy_file(UPDATE_CALLER, host("New/setup.exe"));
    }
    enum class cancel_event { none, unset, set };
    // The probe as the old installation's setup in the folder, ending with
    // the answer ("wait": running until it is ended).
    void old_installation(const std::string& folder, const std::string& answer)
    {
        fs::create_directories(host(folder));
        fs::copy_file(OLD_SETUP_PROBE, host(folder + "/setup.exe"), fs::copy_options::overwrite_existing);
        put("probe/exit_code.txt", answer);
        fs::remove(host("probe/command_line.txt"));
    }
    // The new setup's call with the old folder; its result and code, then
    // its log lines.
    std::string call(const std::u16string& dir, cancel_event cancel, bool no_fallback)
    {
        fs::remove(host("probe/caller.txt"));
        const std::u16string line = u"\"C:\\New\\setup.exe\" \"" + dir + u"\" " +
                                    (cancel == cancel_event::set     ? u"set"
                                     : cancel == cancel_event::unset ? u"unset"
                                                                     : u"-") +
                                    (no_fallback ? u" nofallback" : u"");
        win::process_information info{};
        if (!win::create_process_w(nullptr, line.c_str(), nullptr, nullptr, false, 0, nullptr, nullptr, nullptr,
                                   &info))
            return "not started";
        // Bounded, so that a hanging call fails the test instead of the run.
        if (win::wait_for_single_object(info.process, 60000) != win::wait_object_0)
            win::terminate_process(info.process, 1);
        win::close_handle(info.process);
        win::close_handle(info.thread);
        return get("probe/caller.txt");
    }
};

TEST_F(new_setup, the_old_setup_is_started_in_its_folder_and_its_exit_code_decides)
{
    struct row {
        const char* answer;
        bool result, removed;
    };
    const row rows[] = {{"2", true, true}, {"0", true, true}, {"3", true, true}, {"1", false, false},
                        {"4", false, false}};
    for (const row& r : rows) {
        old_installation("Old Dir", r.answer);
        const std::string expected =
            std::string(r.result ? "true " : "false ") + r.answer +
            "\nCalling \"C:\\Old Dir\\setup.exe\" -updateuninstall\n"
            "Waiting for old installer process termination.\n"
            "Old installer process has shut down and file is writable.\n"
            "Old installer process returned " + r.answer + ".\n";
        EXPECT_EQ(call(u"C:\\Old Dir", cancel_event::none, false), expected);
        // The application name goes unquoted, the command line quoted; the
        // old setup runs in its folder.
        EXPECT_EQ(get("probe/command_line.txt"), "\"C:\\Old Dir\\setup.exe\" -updateuninstall\nOld Dir\n")
            << r.answer;
        EXPECT_EQ(exists("Old Dir/setup.exe"), !r.removed) << r.answer;
        EXPECT_EQ(exists("Old Dir"), !r.removed) << "removed once empty";
    }
}

TEST_F(new_setup, a_folder_without_a_blank_is_not_quoted_and_one_that_holds_more_stays)
{
    old_installation("Old", "0");
    put("Old/settings.ini", "kept");
    const std::string result = call(u"C:\\Old", cancel_event::unset, false);
    EXPECT_EQ(result.substr(0, 7), "true 0\n") << result;
    EXPECT_NE(result.find("Calling C:\\Old\\setup.exe -updateuninstall\n"), std::string::npos) << result;
    EXPECT_EQ(get("probe/command_line.txt"), "C:\\Old\\setup.exe -updateuninstall\nOld\n");
    EXPECT_FALSE(exists("Old/setup.exe"));
    EXPECT_TRUE(exists("Old/settings.ini"));
    EXPECT_NE(result.find("Removing directory C:\\Old failed ("), std::string::npos) << result;
}

TEST_F(new_setup, cancel_during_the_wait_ends_the_old_setup_and_keeps_its_file)
{
    old_installation("Old Dir", "wait");
    const std::string result = call(u"C:\\Old Dir", cancel_event::set, false);
    EXPECT_TRUE(result.rfind("false 1\n", 0) == 0 || result.rfind("false 259\n", 0) == 0) << result;
    EXPECT_NE(result.find("Waiting for old installer process termination.\n"
                          "Cancel signal received. Terminating update uninstallation with exit code 1.\n"),
              std::string::npos)
        << result;
    EXPECT_TRUE(exists("Old Dir/setup.exe"));
}

TEST_F(new_setup, an_old_setup_that_is_not_there_falls_back_to_the_new_library)
{
    put("Old Dir/settings.ini", "kept");
    std::string result = call(u"C:\\Old Dir", cancel_event::unset, true);
    EXPECT_EQ(result.rfind("false 0\nCalling \"C:\\Old Dir\\setup.exe\" -updateuninstall\nCreateProcess failed: ", 0),
              0u)
        << "no fallback asked for: " << result;
    EXPECT_EQ(result.find("Uninstalling existing driver with new daemon.\n"), std::string::npos);
    // The new setup's folder holds no velkond here: the removal fails (code
    // 1), and the update goes on.
    result = call(u"C:\\Old Dir", cancel_event::unset, false);
    EXPECT_EQ(result.substr(0, 7), "true 1\n") << result;
    EXPECT_NE(result.find("CreateProcess failed: "), std::string::npos) << result;
    EXPECT_NE(result.find("Uninstalling existing driver with new daemon.\n"), std::string::npos) << result;
    EXPECT_TRUE(exists("Old Dir/settings.ini")) << "the folder is left alone";

    // A new library that finds the network configuration locked stops the
    // update.
    fs::copy_file(TEST_VELKOND, host("New/velkond.dll"));
    ::setenv("SETUP_TEST_VELKOND_CODE", "4", 1);
    result = call(u"C:\\Old Dir", cancel_event::unset, false);
    ::unsetenv("SETUP_TEST_VELKOND_CODE");
    EXPECT_EQ(result.substr(0, 8), "false 4\n") << result;
    EXPECT_NE(result.find("Network components were locked by: "), std::string::npos) << result;
}

}  // namespace
