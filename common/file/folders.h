// folders.h: where things are: known folders, the product's program-data
// folder and registry key, the install directory, the application-data
// folders of all user profiles, and making a chain of folders. Folder
// results end with a backslash; an empty result means "could not tell".
#pragma once

#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/file/folders.h"

namespace cl {

// The folder of the running program's file; empty when the program does not
// run from the machine root (a build folder).
std::u16string module_dir();
std::u16string known_folder_path(const win::known_folder_id& id);
// The known folder + "Tumo\" + sub-path, made when missing.
std::u16string brand_folder_path(const win::known_folder_id& id, std::u16string_view sub_path);
std::u16string program_data_dir(std::u16string_view sub_path);
// The same below another known folder (the tray program's per-user data).
inline std::u16string program_data_dir(const win::known_folder_id& id, std::u16string_view product)
{
    return brand_folder_path(id, product);
}
// The local application-data folders of all user profiles, the current
// user's first; the others at the same place inside every other visible
// profile folder (not Public, Default, DefaultUser or All Users).
std::vector<std::u16string> all_local_appdata_dirs();
inline std::vector<std::u16string> user_profile_dirs() { return all_local_appdata_dirs(); }
// True when every folder of the path exists afterwards; a part of the path
// that is a file, or a folder made meanwhile by another, fails.
bool create_directories(std::u16string_view path);

// "Software\Tumo\" + sub-key.
std::u16string brand_reg_path(std::u16string_view sub_key);
// The product key's non-empty `install_dir` under HKEY_LOCAL_MACHINE, with a
// trailing backslash; the output is left alone otherwise.
bool get_install_dir(std::u16string_view product, std::u16string& out);
// Writes the value into the extra key (when given) and into the product
// key; true when the product key could be created or opened.
bool reg_write_brand_value(std::u16string_view product, std::u16string_view extra_key, const char16_t* name,
                           std::u16string_view text);
bool reg_write_install_dir(std::u16string_view product, std::u16string_view extra_key, std::u16string_view dir);

}  // namespace cl
#endif
