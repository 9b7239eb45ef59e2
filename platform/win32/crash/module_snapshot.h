// module_snapshot.h: the modules loaded in this process (the program and
// its shared objects, from dl_iterate_phdr) with their image ranges and
// writable data segments, named by paths in the platform's form.
#pragma once

#include <cstddef>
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

// The same snapshot into fixed records, for the crash path: it allocates
// no memory, so that it works while the crashed thread holds the heap's
// lock. Paths longer than the record are cut.
inline constexpr size_t fixed_module_path_units = 1024;
inline constexpr size_t fixed_module_segments = 8;
struct fixed_module_entry {
    char16_t path[fixed_module_path_units];   // NUL-terminated
    uint64_t base;
    uint32_t size;
    uint32_t segment_count;
    uint64_t segment_start[fixed_module_segments];
    uint64_t segment_size[fixed_module_segments];
};
// Fills at most `capacity` records and returns how many it filled. Names
// below the machine root need the root that remember_machine_root took.
size_t module_snapshot_into(fixed_module_entry* out, size_t capacity) noexcept;
// Takes the machine root's path for the snapshots that follow (the crash
// path cannot ask for it: that allocates).
void remember_machine_root();

}  // namespace win
