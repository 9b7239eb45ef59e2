// inf_folder.h: the INF directory (the first folder of the system's INF
// search path) and its tidying: empty OEM files, OEM INF files that name the
// system's provider and product, and the INF files whose first device is
// one of the system's components, with their precompiled companions.
#pragma once

#include <string>
#include <vector>

#include "dll/install/inf_dir.h"
#include "platform/setupapi/setupapi.h"

namespace velkond {

// Deletes every empty OEM*.INF and OEM*.PNF of the INF directory.
void delete_empty_inf_files();
// Deletes every .pnf of the INF directory, then every oem*.inf whose text
// holds all the strings (ASCII case ignored; each on any line).
void oem_inf_cleanup(const std::vector<std::u16string>& match);
// Deletes the INF files (and their .pnf) whose first device has the id.
void remove_inf_files(std::u16string_view hardware_id);
// The INF names of the INF directory whose first device has the id; false
// when the list cannot be had.
bool inf_manufacturer_list(std::u16string_view hardware_id, std::vector<std::u16string>& names);
// The first device's hardware id of an INF file of the INF directory.
bool inf_open_manufacturer(std::u16string_view inf_name, std::u16string& hardware_id);
bool inf_get_string_field(win::hinf inf, const char16_t* section, const char16_t* key, uint32_t index,
                          std::u16string& out);
bool guarded_get_inf_file_list(const char16_t* directory, uint32_t style, char16_t* buffer, uint32_t size,
                               uint32_t* required);

}  // namespace velkond
