// existing_install.h: whether and where the product is installed already,
// in which version and edition; and small helpers about setup's own file,
// paths and command lines that the same callers use.
#pragma once

#include <cstdint>
#include <string>

namespace setup {

// The home folder (with a trailing backslash) of the newest installed
// version: the version key's "homedir" (requested first), else the
// highest-numbered version subkey with a usable one, else "<setup's
// folder><product>.ini" [All] HomeDir. A "homedir" naming no folder is
// removed where it is met.
bool find_homedir(std::u16string_view product, uint32_t requested, std::u16string& home, uint32_t* version = nullptr);
// The installation's folder and its version and build (0 when unknown).
void find_installed_version(std::u16string& dir, uint32_t& version, uint32_t& build);
std::u16string get_installed_version_ini_version();
std::u16string get_installed_install_ini_oem_name();
std::u16string get_update_install_ini_oem_name();
std::u16string get_installed_oem_product_name();
// The installed edition is the partner firm's.
bool installed_oem_is_partner();
bool is_partner_oem_install();

std::u16string own_exe_name();
std::u16string exe_dir();
// The position after the program name (after the first blank outside
// double quotes), or the end; null for null.
const char16_t* skip_program_name(const char16_t* command_line);
bool same_drive(std::u16string_view a, std::u16string_view b);
// What setup appends to the product's web addresses.
std::u16string product_web_url();
// The next number of a list of numbers: digits after anything else; the
// text keeps what follows. False when no digit was left.
bool parse_leading_number(std::u16string& text, uint32_t& number);

}  // namespace setup
