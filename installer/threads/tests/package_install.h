// package_install.h: an installation of setup's package as the install
// thread leaves one, for the tests and the benchmark of the uninstallation:
// the package's files and a test velkond in the installation folder, each
// recorded, the program group, the Run value, the uninstall entry and the
// file type, the log saved under the version key and the folder recorded.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>

#include "common/file/folders.h"
#include "common/registry/winreg_key.h"
#include "installer/actionlog/program_group.h"
#include "installer/actionlog/recorded_ops.h"

namespace package_install {

inline constexpr char16_t folder[] = u"C:\\Program Files\\Korvalune";
inline constexpr char16_t saved_log_key[] = u"Software\\Tumo\\Korvalune\\13.10\\Installer";
inline constexpr char16_t run_key[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The version values of a Windows 10, which setup accepts.
inline void windows_10()
{
    const uint32_t major = 10, minor = 0;
    cl::winreg_key key;
    cl::winreg_create(key, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", win::hkey_local_machine, 0,
                      win::key_all_access);
    cl::winreg_set_value(key, u"CurrentMajorVersionNumber", &major, 4, 4);
    cl::winreg_set_value(key, u"CurrentMinorVersionNumber", &minor, 4, 4);
    cl::winreg_write_string(win::hkey_local_machine, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                            u"CurrentBuildNumber", u"19045");
}

// host_c: the machine root's drive C on the host; package: the build's
// setup_package folder; velkond: the library to install as velkond.dll;
// with_driver_package: the driver's files too (for the real velkond). The
// install settings name the product. False at the first step that fails;
// group receives the program group's folder.
inline bool install(const std::filesystem::path& host_c, const std::filesystem::path& package,
                    const std::filesystem::path& velkond, std::u16string& group, bool with_driver_package = false)
{
    namespace fs = std::filesystem;
    const fs::path target = host_c / "Program Files" / "Korvalune";
    fs::create_directories(target);
    setup::action_log log;
    if (!setup::action_log_create_directory(log, folder)) return false;
    const auto add = [&](const fs::path& from, const char* name) {
        fs::copy_file(from, target / name);
        return setup::action_log_create_file(log, std::u16string(folder) + u"\\" +
                                                      std::u16string(name, name + std::strlen(name)),
                                             true);
    };
    for (const char* name : {"setup.exe", "install.ini", "setupml.txt", "fileauth.txt", "license.txt", "kez.exe"})
        if (!add(package / name, name)) return false;
    if (with_driver_package)
        for (const char* name : {"korvalune6.sys", "varo6.inf", "varoml.txt"})
            if (!add(package / name, name)) return false;
    if (!add(velkond, "velkond.dll")) return false;
    if (!setup::action_log_create_program_group(log, u"Tumo", &group)) return false;
    if (!setup::action_log_create_reg_value(log, run_key, u"Korvalune", u"korvalune.exe", false)) return false;
    setup::add_uninstall_software(log, folder);
    setup::register_tuhta_type();
    return setup::action_log_save(log, saved_log_key) && cl::reg_write_install_dir(u"Korvalune", u"", folder);
}

}  // namespace package_install
