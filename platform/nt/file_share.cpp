// file_share.cpp: the lock records of open files: OFD byte-range locks on a
// small file per host inode, checked and changed under the record's guard.
// A process that dies drops its locks with it; marks it leaves behind are
// finished by the next handle that meets them. The records are shared by
// every local user of the machine (a user who may read a file takes part
// in its share modes, as on the home platform): their folder is open to all
// and sticky, as /tmp is, and each record may be read and written by all.
#include "platform/nt/file_share.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/machine/root.h"
#include "platform/nt/debug.h"

namespace nt {
namespace {

// Bytes of a lock record.
constexpr off_t guard_byte = 0;        // held exclusively while a handle enters or leaves
constexpr off_t open_byte = 1;         // every handle
constexpr off_t access_byte = 2;       // + class: handles with that access
constexpr off_t deny_byte = 5;         // + class: handles that do not share it
constexpr off_t doc_byte = 8;          // handles opened delete-on-close
constexpr int classes = 3;             // read, write, delete

int lock_byte(int fd, int cmd, short type, off_t byte)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    while (::fcntl(fd, cmd, &fl) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

// True when another open file description holds a lock on the byte.
bool held(int fd, off_t byte)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

std::filesystem::path record_dir()
{
    return machine::root_path() / "objects" / "files";
}

// Every user's handles meet in the records folder: world-writable and
// sticky, so that a user removes only records of its own. A folder made
// before (owner only) is opened up by its owner at its next open.
constexpr mode_t records_folder_mode = S_IRWXU | S_IRWXG | S_IRWXO | S_ISVTX;

void open_records_folder()
{
    const std::filesystem::path dir = record_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != records_folder_mode)
        ::chmod(dir.c_str(), records_folder_mode);
}

// Said once per process, since every open after it fails the same way: the
// caller's error (access denied) would otherwise blame the file it opened.
void say_records_refused(int error)
{
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    nt::dbg_print(0, 0,
                  "file share: this user may not use the share records of the machine in " + record_dir().string() +
                      " (" + std::strerror(error) +
                      "): every file open is refused until a program of the folder's owner opens a file there\n");
}

std::filesystem::path record_path(uint64_t device, uint64_t inode)
{
    char name[48];
    std::snprintf(name, sizeof name, "%llx-%llx", (unsigned long long)device, (unsigned long long)inode);
    return record_dir() / name;
}

bool same_inode(const std::filesystem::path& p, uint64_t device, uint64_t inode)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && uint64_t(st.st_dev) == device && uint64_t(st.st_ino) == inode;
}

// The record's mark: '1' the file waits for its deletion; '2' a
// delete-on-close handle has it open, so that the file also goes when that
// handle's process dies without closing it. It is the record's length (1
// or 2), which changes without taking space: a delete must work on a full
// disk. A record of an older build holds the mark as its content byte.
constexpr char mark_pending = '1';
constexpr char mark_doc_open = '2';

char record_mark(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return 0;
    char c = 0;
    if (::pread(fd, &c, 1, 0) == 1 && c >= '0' && c <= '2') return c;
    return st.st_size == 1 ? mark_pending : st.st_size == 2 ? mark_doc_open : 0;
}

status set_mark(int fd, char c)
{
    const off_t length = c == mark_pending ? 1 : c == mark_doc_open ? 2 : 0;
    // Emptied first, so that an older build's content byte goes with it.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, length) != 0) return status_from_errno(errno);
    return status::success;
}

// Opens the record, making it when create is set and it is missing: an
// existing record is opened without O_CREAT (a sticky folder refuses that
// for another user's file where the system protects such folders), a new
// one exclusively and then opened to every user whatever the umask.
int open_record(const std::filesystem::path& path, bool create)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            // A record an older build made for its owner only is opened up.
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0666) ::fchmod(fd, 0666);
            return fd;
        }
        if (errno != ENOENT || !create) return fd;
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
        if (fd < 0 && errno == ENOENT) {
            open_records_folder();
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0666);
        }
        if (fd >= 0) {
            ::fchmod(fd, 0666);
            open_records_folder();   // one made by an older build is opened up by its owner
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Made by another opener meanwhile: open that one.
    }
    errno = EAGAIN;
    return -1;
}

// Opens the record of a host inode and takes its guard; -1 on failure.
// Retries while a last handle removes the record under an opener's feet.
int open_guarded(uint64_t device, uint64_t inode, bool create, status& st)
{
    std::filesystem::path path = record_path(device, inode);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = open_record(path, create);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM) say_records_refused(errno);
            st = status_from_errno(errno);
            return -1;
        }
        if (lock_byte(fd, F_OFD_SETLKW, F_WRLCK, guard_byte) != 0) {
            st = status_from_errno(errno);
            ::close(fd);
            return -1;
        }
        struct stat mine {};
        if (::fstat(fd, &mine) == 0 && same_inode(path, uint64_t(mine.st_dev), uint64_t(mine.st_ino)))
            return fd;
        ::close(fd);   // removed by a last handle meanwhile: take the new one
    }
    st = status::io_timeout;
    return -1;
}

void release_guard(int fd)
{
    lock_byte(fd, F_OFD_SETLK, F_UNLCK, guard_byte);
}

}  // namespace

share_entry::~share_entry()
{
    if (lock_fd >= 0) ::close(lock_fd);
}

status share_entry::enter(int data_fd, const std::filesystem::path& host, uint32_t access_bits,
                          uint32_t share_bits, bool doc)
{
    struct stat data {};
    if (::fstat(data_fd, &data) != 0) return status_from_errno(errno);
    if (data.st_nlink == 0) return status::object_name_not_found;
    device = uint64_t(data.st_dev);
    inode = uint64_t(data.st_ino);
    status st = status::success;
    int fd = open_guarded(device, inode, true, st);
    if (fd < 0) return st;
    if (!same_inode(host, device, inode)) {
        release_guard(fd);
        ::close(fd);
        return status::object_name_not_found;
    }
    char mark = record_mark(fd);
    bool others = held(fd, open_byte);
    if ((mark == mark_pending || mark == mark_doc_open) && !others) {
        // Its last handle went with a process that died: finish the delete.
        // The mark goes first: a record another user made may stay behind
        // (the sticky folder keeps it), and must not delete the next file
        // that gets this inode.
        ::unlink(host.c_str());
        set_mark(fd, '0');
        ::unlink(record_path(device, inode).c_str());
        release_guard(fd);
        ::close(fd);
        return status::object_name_not_found;
    }
    if (mark == mark_pending) {
        release_guard(fd);
        ::close(fd);
        return status::delete_pending;
    }
    // A handle without data or delete access (attributes only) neither
    // meets share modes nor sets any.
    bool governed = access_bits != 0;
    for (int c = 0; governed && c < classes; ++c) {
        bool wants = access_bits & (1u << c), shares = share_bits & (1u << c);
        if ((wants && held(fd, deny_byte + c)) || (!shares && held(fd, access_byte + c))) {
            release_guard(fd);
            ::close(fd);
            return status::sharing_violation;
        }
    }
    lock_byte(fd, F_OFD_SETLK, F_RDLCK, open_byte);
    for (int c = 0; governed && c < classes; ++c) {
        if (access_bits & (1u << c)) lock_byte(fd, F_OFD_SETLK, F_RDLCK, access_byte + c);
        if (!(share_bits & (1u << c))) lock_byte(fd, F_OFD_SETLK, F_RDLCK, deny_byte + c);
    }
    if (doc) {
        lock_byte(fd, F_OFD_SETLK, F_RDLCK, doc_byte);
        set_mark(fd, mark_doc_open);
    }
    release_guard(fd);
    lock_fd = fd;
    delete_on_close = doc;
    return status::success;
}

status share_entry::set_delete_pending(bool on)
{
    if (lock_fd < 0) return status::invalid_handle;
    if (lock_byte(lock_fd, F_OFD_SETLKW, F_WRLCK, guard_byte) != 0) return status_from_errno(errno);
    status st = set_mark(lock_fd, on ? mark_pending : delete_on_close ? mark_doc_open : '0');
    release_guard(lock_fd);
    return st;
}

void share_entry::leave(const std::filesystem::path& host)
{
    if (lock_fd < 0) return;
    lock_byte(lock_fd, F_OFD_SETLKW, F_WRLCK, guard_byte);
    struct flock all {};
    all.l_type = F_UNLCK;
    all.l_whence = SEEK_SET;
    all.l_start = open_byte;
    all.l_len = doc_byte - open_byte + 1;
    ::fcntl(lock_fd, F_OFD_SETLK, &all);
    char mark = record_mark(lock_fd);
    bool pending = delete_on_close || mark == mark_pending || mark == mark_doc_open;
    if (!held(lock_fd, open_byte)) {
        if (pending && same_inode(host, device, inode)) ::unlink(host.c_str());
        if (mark) set_mark(lock_fd, '0');
        // The record goes with the last handle; an opener that still holds
        // the removed record notices under the guard and takes a new one.
        std::filesystem::path record = record_path(device, inode);
        struct stat mine {};
        if (::fstat(lock_fd, &mine) == 0 && same_inode(record, uint64_t(mine.st_dev), uint64_t(mine.st_ino)))
            ::unlink(record.c_str());
    } else if (delete_on_close) {
        set_mark(lock_fd, mark_pending);
    }
    release_guard(lock_fd);
    ::close(lock_fd);
    lock_fd = -1;
}

bool file_in_use(const std::filesystem::path& host)
{
    struct stat data {};
    if (::lstat(host.c_str(), &data) != 0) return false;
    int fd = ::open(record_path(uint64_t(data.st_dev), uint64_t(data.st_ino)).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool in_use = held(fd, open_byte);
    ::close(fd);
    return in_use;
}

}  // namespace nt
