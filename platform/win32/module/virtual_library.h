// virtual_library.h: libraries that exist only inside this process: a
// Windows path and a table of exports standing in for a system library the
// host does not have. Tests make one present or absent at run time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace win {

struct virtual_export {
    std::string name;
    void* address;
};

// Makes the library present at the drive-absolute Windows path (names match
// without regard to case), replacing one of that path that was present.
// load_library_w then finds it before the host's files.
void add_virtual_library(std::u16string_view path, std::vector<virtual_export> exports);
// Adds exports to the library at the path (made present when it is not),
// keeping those it has: several parts of the platform serve one library.
void add_virtual_library_exports(std::u16string_view path, const std::vector<virtual_export>& exports);
// Makes it absent for later loads; handles already given out stay usable
// until they are freed. False when no such library was present.
bool remove_virtual_library(std::u16string_view path);
// The references that loads hold now on the library at the path (0 when
// absent or unloaded).
uint32_t virtual_library_references(std::u16string_view path);

// The path of a system library: the system folder followed by the name.
std::u16string system_library_path(std::u16string_view name);

}  // namespace win
