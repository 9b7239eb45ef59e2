// image_record.h: files that a process of the machine has mapped as a
// library image, one lock record per host inode (ROOT/objects/images) on
// which every process that holds the image keeps a shared lock.
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace nt {

// One process's hold on a library file while it is loaded. As the
// platform's loader keeps an image mapped, other handles may rename the
// file but neither write nor delete it (file.cpp asks image_held); the
// host drops the lock of a process that dies.
class image_hold {
public:
    image_hold() = default;
    ~image_hold() { release(); }
    image_hold(const image_hold&) = delete;
    image_hold& operator=(const image_hold&) = delete;

    // Holds the file at `host`; false when it cannot be recorded (the
    // library still loads, unprotected).
    bool take(const std::filesystem::path& host);
    void release();

private:
    int fd = -1;
    std::filesystem::path record;
};

// True when a process holds the file with `st` (an lstat of it) as an image.
bool image_held(const struct stat& st);

}  // namespace nt
