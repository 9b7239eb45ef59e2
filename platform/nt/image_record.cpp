// image_record.cpp: the lock records of library images: a shared OFD lock
// on byte 0 of an empty file per host inode; the last holder removes the
// record, an opener that meets a removed one takes the new one.
#include "platform/nt/image_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/machine/root.h"

namespace nt {
namespace {

std::filesystem::path record_of(uint64_t device, uint64_t inode)
{
    char name[48];
    std::snprintf(name, sizeof name, "%llx-%llx", (unsigned long long)device, (unsigned long long)inode);
    return machine::root_path() / "objects" / "images" / name;
}

int lock_first_byte(int fd, int cmd, short type)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    while (::fcntl(fd, cmd, &fl) != 0)
        if (errno != EINTR) return -1;
    return 0;
}

bool names_descriptor(const std::filesystem::path& p, int fd)
{
    struct stat named {}, open {};
    return ::lstat(p.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

}  // namespace

bool image_hold::take(const std::filesystem::path& host)
{
    release();
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) return false;
    const std::filesystem::path path = record_of(uint64_t(st.st_dev), uint64_t(st.st_ino));
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (f < 0) return false;
        // A last holder that removed the record between the open and the
        // lock leaves this descriptor on a file without a name.
        if (lock_first_byte(f, F_OFD_SETLKW, F_RDLCK) == 0 && names_descriptor(path, f)) {
            fd = f;
            record = path;
            return true;
        }
        ::close(f);
    }
    return false;
}

void image_hold::release()
{
    if (fd < 0) return;
    // Only the last holder gets the exclusive lock; it removes the record
    // before letting go, so that no holder is left on a removed one.
    if (lock_first_byte(fd, F_OFD_SETLK, F_WRLCK) == 0 && names_descriptor(record, fd)) ::unlink(record.c_str());
    ::close(fd);
    fd = -1;
}

bool image_held(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return false;
    const int f = ::open(record_of(uint64_t(st.st_dev), uint64_t(st.st_ino)).c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    const bool held = ::fcntl(f, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(f);
    return held;
}

}  // namespace nt
