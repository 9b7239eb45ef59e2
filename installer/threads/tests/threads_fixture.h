// threads_fixture.h: what the work threads' tests share: the settings of a
// product "Korvalune" restored afterwards, an installation as the install
// thread leaves one, and a test velkond placed in a folder of the machine
// root whose answers the test chooses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/dll/dll_cache.h"
#include "common/file/folders.h"
#include "installer/actionlog/program_group.h"
#include "installer/actionlog/recorded_ops.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/tests/setup_fixture.h"

inline constexpr char16_t install_dir[] = u"C:\\Program Files\\Korvalune";
inline constexpr char16_t undo_key[] = u"Software\\Tumo\\Korvalune\\13.10\\Installer";
inline constexpr char16_t run_key[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char16_t entry_key[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvalune";

// What the test velkond answers and saw.
struct velkond_script {
    uint32_t code = 0;
    int calls = 0;
    std::vector<std::string> exports;
};
inline velkond_script velkond;

inline uint32_t velkond_behaviour(const char* name, const char16_t*, const char16_t*, uint64_t)
{
    ++velkond.calls;
    velkond.exports.push_back(name);
    return velkond.code;
}

struct threads_fixture : setup_fixture {
    setup::install_settings saved = setup::settings();
    std::vector<std::u16string> libraries;

    threads_fixture()
    {
        velkond = velkond_script{};
        setup::install_settings& s = setup::settings();
        s = setup::install_settings();
        s.product = s.registry_product = u"Korvalune";
        s.daemon_wnd_class = u"KORVALUNE CLASS";
    }
    ~threads_fixture() override
    {
        for (const std::u16string& l : libraries) cl::dll_cache_release(cl::process_dll_cache(), l);
        setup::settings() = saved;
    }
    // "C:\a\b" as the fixture's host name "a/b".
    static std::string host_name(std::u16string_view windows_path)
    {
        std::string name(windows_path.begin() + 3, windows_path.end());
        for (char& c : name)
            if (c == '\\') c = '/';
        return name;
    }
    // What the install thread leaves: program files, a user file, the Run
    // value, the uninstall entry and the file type, recorded and saved.
    void install(setup::action_log& log)
    {
        put("Program Files/Korvalune/kez.exe", "kez");
        put("Program Files/Korvalune/korvalune.ini", "user settings");
        put("pkg/kez.exe", "kez");
        ASSERT_TRUE(setup::action_log_create_directory(log, install_dir));
        ASSERT_TRUE(setup::action_log_copy_file(log, u"C:\\pkg\\kez.exe", u"C:\\Program Files\\Korvalune\\kez.exe",
                                                true));
        log.add(9, u"C:\\pkg\\korvalune.ini", u"C:\\Program Files\\Korvalune\\korvalune.ini");
        ASSERT_TRUE(setup::action_log_create_reg_value(log, run_key, u"Korvalune", u"korvalune.exe", false));
        setup::add_uninstall_software(log, install_dir);
        setup::register_tuhta_type();
        ASSERT_TRUE(setup::action_log_save(log, undo_key));
        ASSERT_TRUE(cl::reg_write_install_dir(u"Korvalune", u"", install_dir));
    }
    // A test velkond in the folder, held by the test so that the behaviour
    // set here is the one the calls find.
    void place_velkond(const std::u16string& folder)
    {
        using set_behaviour_fn = void(decltype(&velkond_behaviour));
        std::filesystem::create_directories(host(host_name(folder)));
        std::filesystem::copy_file(TEST_VELKOND, host(host_name(folder) + "/velkond.dll"));
        libraries.push_back(folder + u"\\velkond.dll");
        auto* set = reinterpret_cast<set_behaviour_fn*>(
            cl::dll_cache_get_proc(cl::process_dll_cache(), libraries.back(), "test_velkond_set_behaviour", true));
        ASSERT_NE(set, nullptr);
        set(&velkond_behaviour);
    }
};
