// data_dir_tasks.h: setup's tasks on the product's program-data folder and
// its registry key: user data saved across an update and brought back,
// outdated data deleted, write access for ordinary users, the version
// subkeys removed, the empty data folders removed at uninstall, add-on
// folders next to setup, and the path macros of install.ini file lists.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace setup {

// (install.ini entry, full path of its backup copy in the temporary folder),
// in the order the entries were saved; the install thread owns it for one
// installation.
using saved_file_list = std::deque<std::pair<std::u16string, std::u16string>>;

// The lines of a list section of setup's install.ini (comments left out,
// trailing blanks removed); false when the file or the section is missing.
bool read_install_list(std::u16string_view section, std::vector<std::u16string>& lines);

// Backs up every [save_on_update] entry below the data folder into a new
// temporary file; a copy that fails is logged and left out of the list.
// False when a copy failed; true without the section.
bool update_save_files(std::u16string_view data_dir, saved_file_list& saved);
// Copies every backup back over its entry and deletes it; a pair whose copy
// failed stays in the list with its backup. False when a copy failed.
bool restore_saved_files(std::u16string_view data_dir, saved_file_list& saved);
// Deletes the backups without restoring them; a pair whose backup could not
// be deleted stays. False when a deletion failed.
bool remove_saved_files(saved_file_list& saved);
// Deletes every [delete_on_install] entry below the data folder (a missing
// one counts as deleted). False when a deletion failed; true without the
// section.
bool delete_programdata_files(std::u16string_view data_dir);
// Deletes the subkeys of the product key whose names are all digits and
// dots (the version keys), each with its tree; failures are logged.
void delete_old_version_keys();
// Removes the product's data folders below ProgramData and every user's
// local application data, then the maker's folders there, each only when
// it is empty.
void remove_data_dir(std::u16string_view product);

// Gives the Users group write access to every [write_access] entry below the
// data folder and to the live file of every template "pub\*_tpl.*" (the
// name without "_tpl"). False when a grant failed.
bool grant_write_permissions(std::u16string_view data_dir);
// Creates the file empty when it does not exist, then grants the Users
// group write access (0x116, inherited) to it.
bool grant_user_write_access(const std::u16string& path);
// Adds one entry for the Users group (S-1-5-32-545) to the access list of
// the file or folder: the mask in the access mode (win::access_mode),
// inherited by objects and containers when inherit is set.
bool allow_users_write(const std::u16string& path, uint32_t mask, uint32_t mode, bool inherit);

// True when the folder holds a folder (not a file) named "__addon*".
bool find_addons(std::u16string_view dir);
// An install.ini entry as a full path: "%desktop%" and "%systemroot%" at its
// start (any case) stand for the user's desktop and the Windows folder, an
// entry that begins with another "%" is expanded by the environment, and
// any other entry lies below the base folder.
std::u16string expand_path_macros(std::u16string_view base_dir, std::u16string_view entry);

}  // namespace setup
