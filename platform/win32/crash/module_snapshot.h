// module_snapshot.h: the modules loaded in this process (the program and
// its shared objects, from dl_iterate_phdr) with their image ranges and
// writable data segments, named by paths in the platform's form.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace win {

struct module_entry {
    std::u16string path;   // "C:\dir\name" inside the machine root, else "\usr\lib\name"
    uint64_t base = 0;
    uint32_t size = 0;
    std::vector<std::pair<uint64_t, uint64_t>> data_segments;   // start and size of writable loads
};

// The modules in load order, the program first (the tool-help module
// snapshot of the current process).
std::vector<module_entry> module_snapshot();

// A host path in the platform's form: below the machine root with a drive
// letter ("<root>/c/x/y" is "C:\x\y"), elsewhere with backslashes.
std::u16string platform_module_path(const std::string& host_path);

}  // namespace win
