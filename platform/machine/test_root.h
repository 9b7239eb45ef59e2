// test_root.h: a fresh, prepared machine root for one test, removed after it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace machine {

// Makes a temporary root, prepares it and points this process (root
// override) and its child processes (KORVALUNE_ROOT) at it; the destructor
// restores what was there before and removes the root. Roots nest.
class test_root {
public:
    test_root();
    ~test_root();
    test_root(const test_root&) = delete;
    test_root& operator=(const test_root&) = delete;

    const std::filesystem::path& path() const { return root; }

private:
    std::filesystem::path root;
    std::optional<std::filesystem::path> previous_override;
    std::optional<std::string> previous_env;
};

}  // namespace machine
