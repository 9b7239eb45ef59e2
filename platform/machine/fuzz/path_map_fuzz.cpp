// path_map_fuzz.cpp: any UTF-16 text as a Windows path, on a root without
// files and on one with symbolic links (inside, absolute, leading above the
// root, looping): a mapped path must stay below the root, hold no "." or
// ".." name, start with a drive folder, and pass through no link but
// perhaps its last component.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "platform/machine/path_map.h"

namespace {

// A root with drive folders c and d and links in c, made at the first
// input in a folder of this run's own and removed when the run ends (the
// fuzzer leaves through exit, which destroys it; removing a link never
// follows it).
struct linked_tree {
    std::filesystem::path root;
    linked_tree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvalune-fuzz-links-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        root = pattern;
        std::error_code ec;
        std::filesystem::create_directories(root / "c/Dir/Sub", ec);
        std::filesystem::create_directories(root / "d", ec);
        const std::pair<const char*, const char*> links[] = {
            {"Dir", "c/in"},  {"Dir/Sub/../../in", "c/twice"}, {"../d", "c/D"}, {"/etc", "c/out"},
            {"../..", "c/up"}, {"loop", "c/loop"},              {"/", "e"},
        };
        for (const auto& [target, name] : links)
            std::filesystem::create_symlink(target, root / name, ec);
    }
    ~linked_tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

const std::filesystem::path& linked_root()
{
    static const linked_tree tree;
    return tree.root;
}

void check(const std::filesystem::path& root, std::u16string_view path)
{
    std::filesystem::path out;
    if (!nt::success(machine::map_path(root, path, out))) return;
    auto it = out.begin();
    for (const auto& part : root) {
        if (it == out.end() || *it != part) std::abort();
        ++it;
    }
    if (it == out.end() || it->string().size() != 1 || it->string()[0] < 'a' || it->string()[0] > 'z') std::abort();
    std::filesystem::path walked = root;
    for (; it != out.end(); ++it) {
        if (*it == ".." || *it == "." || it->empty()) std::abort();
        std::error_code ec;
        if (std::next(it) != out.end() && std::filesystem::is_symlink(walked / *it, ec)) std::abort();
        walked /= *it;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string path(size / 2, u'\0');
    if (!path.empty()) std::memcpy(path.data(), data, path.size() * 2);
    check("/nonexistent/korvalune-fuzz-root", path);
    check(linked_root(), path);
    return 0;
}
