// product_folders.h: the product's install and program-data folders as setup
// registers them (the brand key's `install_dir` and `program_data_dir`),
// written into the test's machine root before nthost starts, so that the
// driver finds its settings and trace file there at its start.
#pragma once

#include <filesystem>
#include <string>

#include "common/file/folders.h"
#include "platform/machine/path_map.h"
#include "platform/machine/root.h"

namespace nthost_test {

// The install folder's host path, or "" when the root could not be written.
inline std::string write_product_folders()
{
    constexpr char16_t product[] = u"Korvalune";
    // A fresh root gets what a fresh machine has (its known folders among them).
    if (!nt::success(machine::prepare_root(machine::root_path()))) return "";
    std::u16string install_dir = cl::known_folder_path(win::folderid_program_files);
    if (install_dir.empty()) return "";
    install_dir += std::u16string(product) + u"\\";
    const std::u16string data_dir = cl::program_data_dir(product);
    if (data_dir.empty() || !cl::create_directories(install_dir)) return "";
    if (!cl::reg_write_install_dir(product, {}, install_dir) ||
        !cl::reg_write_brand_value(product, {}, u"program_data_dir", data_dir))
        return "";
    std::filesystem::path folder;
    if (!nt::success(machine::map_path(install_dir.substr(0, install_dir.size() - 1), folder))) return "";
    return folder.string();
}

}  // namespace nthost_test
