// path_map_fuzz.cpp: any UTF-16 text as a Windows path; a mapped path must
// stay below its drive folder and hold no ".." name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/machine/path_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string path(size / 2, u'\0');
    if (!path.empty()) std::memcpy(path.data(), data, path.size() * 2);
    const std::filesystem::path root = "/nonexistent/korvalune-fuzz-root";
    std::filesystem::path out;
    if (!nt::success(machine::map_path(root, path, out))) return 0;
    auto it = out.begin();
    for (const auto& part : root) {
        if (it == out.end() || *it != part) std::abort();
        ++it;
    }
    if (it == out.end() || it->string().size() != 1 || it->string()[0] < 'a' || it->string()[0] > 'z') std::abort();
    for (; it != out.end(); ++it)
        if (*it == ".." || *it == ".") std::abort();
    return 0;
}
