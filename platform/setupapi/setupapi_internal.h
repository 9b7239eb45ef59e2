// setupapi_internal.h: what the SetupAPI stand-in's files share: the
// Windows folder, whole-file reads and writes, the package properties an
// import writes, and the network components that use a published INF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/setupapi/setupapi.h"

namespace win {

std::u16string windows_folder();   // with a trailing backslash
bool read_whole(std::u16string_view path, std::string& out, uint32_t& error);
bool write_whole(std::u16string_view path, std::string_view bytes, bool append);
// Makes the folders of a path that ends with a backslash (or a file name).
void make_folders(std::u16string_view path);

// The properties an import gives a package: names, path, provider, class,
// date and version from [Version], the install sections of its models.
std::vector<driver_package_property> package_properties(const inf_file& inf, std::u16string_view published,
                                                        std::u16string_view orig_name, std::u16string_view store_dir);
bool remove_package_folder(std::u16string_view package);
// An installed network component whose InfPath is the name.
bool network_component_uses(std::u16string_view published_inf);

}  // namespace win
