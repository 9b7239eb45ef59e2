// run_install.cpp: the run_install tool of scripts/run: writes into the
// machine root what setup writes there before it calls velkond's driver
// install, until setup exists: the product key's install and program-data
// directories, with their folders, so that the driver finds global.ini and
// kez finds velkond. The driver, its service and the network filter are the
// install export's (kez -install_driver); the script copies the program
// files into the install folder.
//
//   run_install        prints the host folder of the install directory on success
// It takes no options: any word is refused before the root is touched.
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/file/folders.h"
#include "platform/machine/path_map.h"
#include "platform/machine/root.h"

namespace {

constexpr char16_t product[] = u"Korvalune";

int fail(const char* what)
{
    std::fprintf(stderr, "run_install: cannot write %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        std::fprintf(stderr,
                     "run_install: unknown option '%s'\n"
                     "usage: run_install   (no options: writes the product key's folders into the machine root\n"
                     "                      and prints the install folder)\n",
                     argv[1]);
        return 2;
    }
    // A fresh root gets what a fresh machine has (its known folders among them).
    if (!nt::success(machine::prepare_root(machine::root_path())))
        return fail("the machine root");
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
    std::filesystem::path folder;
    if (!nt::success(machine::map_path(install_dir.substr(0, install_dir.size() - 1), folder)))
        return fail("the install directory: it maps to no folder of the machine root");
    std::printf("%s\n", folder.c_str());
    return 0;
}
