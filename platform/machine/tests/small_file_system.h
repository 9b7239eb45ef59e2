// small_file_system.h: a small file system of a test's own (tmpfs of a
// given size, mounted on a fresh folder and removed with the object), on
// which the test can make a machine root and fill the disk; for the tests
// of what still works when no space is left.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine/test_root.h"

class small_file_system {
public:
    explicit small_file_system(const char* size)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvalune-small-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            why = std::string("no folder for it: ") + std::strerror(errno);
            return;
        }
        where = pattern;
        const std::string options = std::string("size=") + size;
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why = std::string("a tmpfs cannot be mounted here (") + std::strerror(errno) + "; it needs root)";
            return;
        }
        mounted = true;
    }
    ~small_file_system()
    {
        root.reset();
        if (mounted) ::umount2(where.c_str(), MNT_DETACH);
        if (!where.empty()) ::rmdir(where.c_str());
    }
    small_file_system(const small_file_system&) = delete;
    small_file_system& operator=(const small_file_system&) = delete;

    // Empty when it is mounted; else why not, for the test's skip.
    const std::string& unusable() const { return why; }
    // A fresh machine root on it.
    const std::filesystem::path& make_root()
    {
        const char* before = std::getenv("TMPDIR");
        const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
        ::setenv("TMPDIR", where.c_str(), 1);
        root.emplace();
        if (saved) ::setenv("TMPDIR", saved->c_str(), 1);
        else ::unsetenv("TMPDIR");
        return root->path();
    }
    // Writes a file of zeros until the disk is full.
    void fill()
    {
        const int fd = ::open((where / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::vector<char> block(64 * 1024, 0);
        for (size_t n = block.size(); n >= 1; n /= 2)
            while (::write(fd, block.data(), n) == ssize_t(n)) {
            }
        ::close(fd);
    }

private:
    std::filesystem::path where;
    std::string why;
    bool mounted = false;
    std::optional<machine::test_root> root;
};
