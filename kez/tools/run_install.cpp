// run_install.cpp: the run_install tool of scripts/run: writes into the
// machine root what the installer writes there, until the installer exists:
// the driver's service key with its image path, start and type, and the
// product key's install and program-data directories (with their folders),
// so that the driver finds global.ini. The script copies the module file to
// where the image path leads.
//
//   run_install        prints the host file of the image path on success
// It takes no options: any word is refused before the root is touched.
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/file/folders.h"
#include "common/registry/winreg_key.h"
#include "platform/machine/path_map.h"

namespace {

constexpr char16_t service_key[] = u"SYSTEM\\CurrentControlSet\\Services\\Korvalune";
// The image below the system root ("C:\Windows" on the machine), as the
// driver package installs it.
constexpr char16_t image_in_system_root[] = u"\\System32\\drivers\\korvalune6.sys";
constexpr char16_t product[] = u"Korvalune";
constexpr uint32_t kernel_driver = 1;   // Type
constexpr uint32_t system_start = 1;    // Start: network filters start with the system

int fail(const char* what)
{
    std::fprintf(stderr, "run_install: cannot write %s\n", what);
    return 1;
}

bool write_service_key()
{
    cl::winreg_key key;
    if (!cl::winreg_create(key, service_key, win::hkey_local_machine, win::reg_option_non_volatile, win::key_write))
        return false;
    const std::u16string path = u"\\SystemRoot" + std::u16string(image_in_system_root);
    return cl::winreg_set_value(key, u"ImagePath", path.c_str(), uint32_t((path.size() + 1) * 2),
                                win::reg_expand_sz) &&
           cl::winreg_set_value(key, u"Type", &kernel_driver, 4, win::reg_dword) &&
           cl::winreg_set_value(key, u"Start", &system_start, 4, win::reg_dword);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::fprintf(stderr,
                     "run_install: unknown option '%s'\n"
                     "usage: run_install   (no options: writes the driver's service key and the product's folders\n"
                     "                      into the machine root and prints the driver image's file)\n",
                     argv[1]);
        return 2;
    }
    if (!write_service_key())
        return fail("the driver's service key");
    std::u16string install_dir = cl::known_folder_path(win::folderid_program_files);
    if (install_dir.empty())
        return fail("the install directory: no Program Files folder");
    install_dir += std::u16string(product) + u"\\";
    const std::u16string data_dir = cl::program_data_dir(product);
    if (data_dir.empty() || !cl::create_directories(install_dir))
        return fail("the program folders");
    if (!cl::reg_write_install_dir(product, {}, install_dir) ||
        !cl::reg_write_brand_value(product, {}, u"program_data_dir", data_dir))
        return fail("the product key");
    std::filesystem::path module_file;
    if (!nt::success(machine::map_path(u"C:\\Windows" + std::u16string(image_in_system_root), module_file)))
        return fail("the image path: it maps to no file of the machine root");
    std::printf("%s\n", module_file.c_str());
    return 0;
}
