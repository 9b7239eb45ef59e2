// file.cpp: native files over host files below the machine root. A handle
// is a file object with its own position (reads and writes go through
// pread and pwrite), its access, and its entry in the file's lock record.
#include "platform/nt/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/machine/path_map.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/nt/clock.h"
#include "platform/nt/debug.h"
#include "platform/nt/file_share.h"
#include "platform/nt/image_record.h"

namespace nt {
namespace {

// Serves NT-style file calls from host system calls. create_file turns a name into a host path
// with resolve, opens it with open_host, enters the share record for a file and puts a file_object
// behind a handle. Later calls get that object back through file_of and check the access granted
// at opening before they touch its descriptor. Position, directory listing and renames change
// under the object's own lock. Deletion is only marked while the handle is open; a marked
// directory is removed by the file_object's destructor.
const char attribute_xattr[] = "user.korvalune.attributes";
const char security_xattr[] = "user.korvalune.access";
// The read-only attribute is missing here because it lives in the host's write bits: attributes_of
// derives it from the mode and store_attributes changes the mode.
constexpr uint32_t stored_attributes =
    file_attribute_hidden | file_attribute_system | file_attribute_archive | file_attribute_temporary;
constexpr uint32_t read_class = file_read_data | file_execute;
constexpr uint32_t write_class = file_write_data | file_append_data;
// Internal answer of open_host: the name came or went meanwhile, try again.
constexpr status retry_open = static_cast<status>(int32_t(0xE0000001));

// Generic bits are replaced by the specific ones they stand for, so later checks need test
// specific bits only. This must run before create_file looks for delete_access, which a caller may
// have asked for through generic_all.
uint32_t normalise_access(uint32_t access)
{
    if (access & generic_read) access |= file_generic_read;
    if (access & generic_write) access |= file_generic_write;
    if (access & generic_execute) access |= 0x001200A0;
    if (access & generic_all) access |= file_all_access;
    return access & ~(generic_read | generic_write | generic_execute | generic_all);
}

// Bit 0 read, 1 write, 2 delete: the classes that share modes govern.
uint32_t share_classes(uint32_t access)
{
    // Execute counts as reading and append as writing, so an opening for file_execute alone gives
    // 1 and one for append plus delete gives 2 | 4 = 6. Access to attributes alone gives 0.
    return ((access & read_class) ? 1u : 0u) | ((access & write_class) ? 2u : 0u) |
           ((access & delete_access) ? 4u : 0u);
}

// The result is in 100-ns units; the division drops what is finer, so 250 ns count as 2 units.
int64_t nt_time(const struct timespec& ts)
{
    return int64_t(ts.tv_sec) * units_per_second + ts.tv_nsec / 100 + unix_epoch_offset;
}

// Inverse of nt_time for futimens. Both 0 and -1 mean "leave this time as it is", which UTIME_OMIT
// tells the host.
struct timespec host_time(int64_t t)
{
    struct timespec ts {};
    if (t == 0 || t == -1) {
        ts.tv_nsec = UTIME_OMIT;
        return ts;
    }
    int64_t u = t - unix_epoch_offset;
    ts.tv_sec = time_t(u / units_per_second);
    ts.tv_nsec = long(u % units_per_second) * 100;
    // Division rounds towards zero, so a time before the Unix epoch leaves a negative remainder,
    // which the host does not accept. One unit before the epoch, u = -1, gives 0 s and -100 ns,
    // which becomes -1 s and 999,999,900 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1'000'000'000;
        --ts.tv_sec;
    }
    return ts;
}

uint32_t attributes_of(int fd, const struct stat& st)
{
    bool dir = S_ISDIR(st.st_mode);
    uint32_t a = dir ? file_attribute_directory : 0;
    if (!dir && !(st.st_mode & S_IWUSR)) a |= file_attribute_readonly;
    uint32_t stored = 0;
    // Only a value of exactly the stored size counts. Without one, as for a file made by a host
    // program, a plain file is reported with the archive bit and a directory with nothing extra.
    if (::fgetxattr(fd, attribute_xattr, &stored, sizeof stored) == sizeof stored)
        a |= stored & stored_attributes;
    else if (!dir)
        a |= file_attribute_archive;
    // file_attribute_normal stands for "no other attribute", so it is returned only when no bit at
    // all was collected.
    return a ? a : file_attribute_normal;
}

void store_attributes(int fd, bool dir, uint32_t a)
{
    struct stat st {};
    if (!dir && ::fstat(fd, &st) == 0) {
        mode_t mode = st.st_mode & 07777;
        // Setting read-only takes write permission from everybody, while clearing it gives it back
        // to the owner alone: mode 0666 becomes 0444 and then 0644. Directories keep their mode.
        mode_t want = (a & file_attribute_readonly) ? mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
        if (want != mode) ::fchmod(fd, want);
    }
    uint32_t stored = a & stored_attributes;
    ::fsetxattr(fd, attribute_xattr, &stored, sizeof stored, 0);   // kept where the file system can
}

void fill_basic(int fd, const struct stat& st, file_basic_information& out)
{
    // The host's change time moves on with each change of the inode and the write time can be set
    // back by hand, so the earlier of the two serves as the creation time.
    out.creation_time = nt_time(st.st_ctim) < nt_time(st.st_mtim) ? nt_time(st.st_ctim) : nt_time(st.st_mtim);
    out.last_access_time = nt_time(st.st_atim);
    out.last_write_time = nt_time(st.st_mtim);
    out.change_time = nt_time(st.st_ctim);
    out.file_attributes = attributes_of(fd, st);
}

// "*" and "?" against a name, without regard to case; "*.*" matches all.
bool wildcard_match(std::u16string_view pattern, std::u16string_view name)
{
    // Without this, "*.*" would demand a dot and miss names such as "makefile".
    if (pattern == u"*.*") pattern = u"*";
    // star remembers the last "*" passed and resume the place in the name from which it was last
    // tried. On a mismatch that star swallows one character more and matching restarts behind it.
    // With "a*b" against "acbb", resume goes from 1 to 2 (c swallowed) and to 3 (the first b too),
    // and the last b then ends both strings.
    size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == u'?' || machine::fold_char(pattern[p]) == machine::fold_char(name[n]))) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == u'*') ++p;
    // The name is used up here, so it matches only if nothing but stars was left in the pattern.
    return p == pattern.size();
}

// The state behind one handle. Calls hold it by shared pointer, so the descriptor stays open until
// the last call that uses it has returned, even if the handle is closed meanwhile.
class file_object final : public handle_object {
public:
    ~file_object() override
    {
        // leave gets the path as it is now, which set_rename keeps current. A directory comes here
        // without ever having entered the share record, as does a file whose opening was refused,
        // so leave must accept such an entry.
        share.leave(host);
        // rmdir removes empty folders only, so a name made inside after set_disposition looked
        // keeps the folder in place.
        if (directory && delete_directory) ::rmdir(host.c_str());
        if (fd >= 0) ::close(fd);
    }

    int fd = -1;
    bool directory = false;
    bool delete_directory = false;   // a directory marked for deletion goes with this handle
    // Holds the access after normalise_access; the calls below test it instead of asking the host
    // again.
    uint32_t access = 0;
    uint32_t options = 0;
    std::filesystem::path host;
    // Changes together with host in set_rename, under lock; the two must always name the same
    // file.
    std::u16string win_path;
    share_entry share;

    std::mutex lock;                 // guards what follows
    // Used and moved only by reads and writes that pass no offset of their own.
    int64_t position = 0;
    // Tells "never listed" from "listed and found empty"; listing alone could not.
    bool listed = false;
    std::vector<file_directory_information> listing;
    size_t next_entry = 0;
};

// Drops the object-manager prefixes that name the drives.
std::u16string plain_path(std::u16string_view p)
{
    for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\\\?\\"}) {
        if (p.size() >= prefix.size() && machine::names_equal(p.substr(0, prefix.size()), prefix))
            return std::u16string(p.substr(prefix.size()));
    }
    return std::u16string(p);
}

// With a root handle the name is relative to that directory: below "C:\b", "a" gives "C:\b\a", and
// below "C:\" no second backslash is added. An empty name means the directory itself. Prefixes are
// dropped only from names without a root.
status resolve(handle root, std::u16string_view name, std::u16string& win, std::filesystem::path& host)
{
    if (root) {
        auto dir = reference_object_as<file_object>(root);
        if (!dir) return status::invalid_handle;
        if (!dir->directory) return status::not_a_directory;
        win = dir->win_path;
        if (!name.empty()) {
            // A leading backslash would make the name absolute, which contradicts a root
            // directory.
            if (name[0] == u'\\') return status::object_name_invalid;
            if (win.empty() || win.back() != u'\\') win += u'\\';
            win += name;
        }
    } else {
        win = plain_path(name);
    }
    return machine::map_path(win, host);
}

status resolve(const object_attributes& oa, std::u16string& win, std::filesystem::path& host)
{
    return resolve(oa.root_directory, view_of(oa.object_name), win, host);
}

// Holds a descriptor and closes it.
struct owned_fd {
    int fd = -1;
    ~owned_fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Opens the folder that holds `host` by a walk of descriptors from the
// machine root, one name at a time and never through a symbolic link: a
// folder that was swapped for a link after the path was mapped ends the walk
// instead of leading elsewhere. `leaf` gets the last name, which the caller
// opens relative to the folder, again without following a link. A drive's
// own folder (the root's child) is walked to only where drive_folder_ok.
status open_parent(const std::filesystem::path& host, owned_fd& parent, std::string& leaf,
                   bool drive_folder_ok = false)
{
    // For a path outside the root this gives ".." parts or nothing at all, and both are refused
    // below. With root /r, the path /r/c/dir/f gives c, dir, f: the leaf is f and the walk ends in
    // dir.
    const std::filesystem::path below = host.lexically_relative(machine::root_path());
    std::vector<std::string> names;
    for (const std::filesystem::path& part : below) {
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "..") return status::access_denied;
        names.push_back(name);
    }
    // A drive folder at least, then a name.
    if (names.size() < (drive_folder_ok ? 1u : 2u)) return status::access_denied;
    leaf = names.back();
    names.pop_back();
    // O_PATH gives a descriptor that serves as a starting point for openat without needing read
    // permission on the folder. The root itself may be reached through a link; the names below it
    // may not.
    parent.fd = ::open(machine::root_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent.fd < 0) return status_from_errno(errno);
    for (const std::string& name : names) {
        const int next = ::openat(parent.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Saved at once, because the fstatat that follows can overwrite errno.
            const int err = errno;
            struct stat st {};
            if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return status::access_denied;   // a link put there after the path was mapped
            // A missing folder on the way is object_path_not_found; a missing last name is left to
            // open_host, which answers object_name_not_found.
            return err == ENOENT ? status::object_path_not_found : status_from_errno(err);
        }
        ::close(parent.fd);
        // The owned_fd takes over the new descriptor, so an early return at any step closes
        // exactly the one still open.
        parent.fd = next;
    }
    return status::success;
}

// Opens or makes the host file or directory; `created` tells which. Every
// operation goes through the descriptor of its folder (open_parent).
// A program file that a process runs from, or a library a process has
// loaded: as the platform's loader keeps the file mapped, it can be renamed
// but not written or deleted (writing it in place would also change the
// pages of the host's mapping that the loader has not copied). Only files
// with an execute bit are looked for among the processes' programs.
bool running_image(const struct stat& st)
{
    if (!S_ISREG(st.st_mode)) return false;
    // Asked before the execute bits are looked at, since a loaded library need not have them.
    if (image_held(st)) return true;
    if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool found = false;
    while (const dirent* e = ::readdir(proc)) {
        // Only entries that begin with a digit from 1 to 9 can be processes; the rest of /proc is
        // passed over.
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        char exe[64];
        std::snprintf(exe, sizeof exe, "/proc/%s/exe", e->d_name);
        struct stat image {};
        // stat follows the exe link to the program itself. Device and inode are compared rather
        // than names, so a second hard link to a running program is recognised too. A process that
        // has ended or may not be looked at is skipped.
        if (::stat(exe, &image) == 0 && image.st_dev == st.st_dev && image.st_ino == st.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// On success fd belongs to the caller. retry_open is returned when the name was absent at the
// first look but present when it was to be made; create_file then starts again and finds it as an
// existing file.
status open_host(const std::filesystem::path& host, uint32_t access, uint32_t disposition, uint32_t options,
                 int& fd, bool& created, bool& directory)
{
    created = false;
    owned_fd parent;
    std::string leaf;
    // A drive's root opens as an existing folder, to be listed and read
    // only: a drive is not made, written or removed through a path.
    const bool drive_root = host.parent_path() == machine::root_path();
    // Any requested bit outside this set refuses a drive's root, as does any disposition other
    // than file_open.
    constexpr uint32_t reading = file_list_directory | file_read_ea | file_read_attributes | read_control | synchronize;
    if (drive_root && ((access & ~reading) || disposition != file_open || (options & file_non_directory_file)))
        return status::access_denied;
    if (status walked = open_parent(host, parent, leaf, drive_root); !success(walked)) return walked;
    const int at = parent.fd;
    const char* name = leaf.c_str();
    struct stat st {};
    // This look decides between opening and making. The name can change afterwards, which is why
    // the opens below repeat O_NOFOLLOW and creation uses O_EXCL.
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return status::access_denied;   // links could lead off the root
        if (drive_root && !S_ISDIR(st.st_mode)) return status::access_denied;
        if (disposition == file_create) return status::object_name_collision;
        directory = S_ISDIR(st.st_mode);
        if (directory) {
            if (options & file_non_directory_file) return status::file_is_a_directory;
            // A directory has no contents to replace, so of the dispositions that accept an
            // existing name only the two that leave it as it is are allowed.
            if (disposition != file_open && disposition != file_open_if) return status::file_is_a_directory;
            fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        } else {
            if (options & file_directory_file) return status::not_a_directory;
            // A handle that may not write holds a read-only descriptor, so the file can still be run
            // while it is open (a writable descriptor makes exec fail).
            const bool writes = (access & write_class) || (disposition != file_open && disposition != file_open_if);
            fd = ::openat(at, name, (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
            // Falling back to reading lets create_file examine the file and choose the status
            // itself: a read-only file or a running program is then refused there with
            // access_denied.
            if (fd < 0 && writes && (errno == EACCES || errno == EROFS || errno == ETXTBSY))   // ETXTBSY: a running program
                fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        return fd >= 0 ? status::success : status_from_errno(errno);
    }
    // errno still comes from the fstatat above; no other call may be put in between.
    if (errno != ENOENT) return status_from_errno(errno);
    // Its folder exists: the walk opened it.
    if (disposition == file_open || disposition == file_overwrite) return status::object_name_not_found;
    directory = options & file_directory_file;
    if (directory) {
        if (::mkdirat(at, name, 0777) != 0)
            return errno == ENOENT ? status::object_path_not_found : status_from_errno(errno);
        fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    } else {
        // O_EXCL guarantees that created is true only if this call made the file. create_file
        // relies on that when it unlinks the file after a refused opening.
        fd = ::openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno == EEXIST) return retry_open;
        if (fd < 0 && errno == ENOENT) return status::object_path_not_found;
    }
    if (fd < 0) return status_from_errno(errno);
    created = true;
    return status::success;
}

// A host rename cannot cross file systems, and callers expect a status of its own for that case.
status rename_status(int err)
{
    return err == EXDEV ? status::not_same_device : status_from_errno(err);
}

// Passes the status through, so each exit can fill the caller's block and return in one statement.
// The block may be null, as in query_attributes_file.
status finish(io_status_block* iosb, status st, uint64_t information = 0)
{
    if (iosb) {
        iosb->result = st;
        iosb->information = information;
    }
    return st;
}

// Returns null with status::invalid_handle for a handle that is not an open file. The shared
// pointer keeps the object alive for the whole call.
std::shared_ptr<file_object> file_of(handle h, status& st)
{
    auto f = reference_object_as<file_object>(h);
    st = f ? status::success : status::invalid_handle;
    return f;
}

// Takes a sorted snapshot of the folder, which query_directory_file hands out entry by entry. The
// caller must hold f.lock. Names made or removed later show up only after a restarted scan.
status list_directory(file_object& f, std::u16string_view pattern)
{
    f.listing.clear();
    f.next_entry = 0;
    // Set before anything can fail, so a scan that found nothing answers no_such_file once and
    // no_more_files from then on, without reading the folder again.
    f.listed = true;
    std::vector<std::pair<std::u16string, file_directory_information>> found;
    // closedir closes the descriptor it was given, so it gets a duplicate and f.fd stays open. The
    // duplicate shares its read offset with f.fd, hence the rewind: a second scan would otherwise
    // begin at the end.
    DIR* d = ::fdopendir(::dup(f.fd));
    if (!d) return status_from_errno(errno);
    ::rewinddir(d);
    bool drive_root = f.host.parent_path() == machine::root_path();
    while (dirent* e = ::readdir(d)) {
        std::u16string name;
        // A host name that has no UTF-16 form cannot be given to a caller and is left out.
        if (!machine::to_utf16(e->d_name, name)) continue;
        bool dots = name == u"." || name == u"..";
        if (dots && drive_root) continue;
        if (!wildcard_match(pattern, name)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links are not listed because open_host would refuse to open them.
        if (S_ISLNK(st.st_mode)) continue;
        file_directory_information info;
        // Needed only to read the stored attributes. O_NONBLOCK keeps a named pipe in the folder
        // from blocking the scan. If the open fails, efd is -1 and fill_basic falls back to what
        // the mode tells.
        int efd = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        file_basic_information basic;
        fill_basic(efd, st, basic);
        if (efd >= 0) ::close(efd);
        info.creation_time = basic.creation_time;
        info.last_access_time = basic.last_access_time;
        info.last_write_time = basic.last_write_time;
        info.change_time = basic.change_time;
        info.file_attributes = basic.file_attributes;
        if (!S_ISDIR(st.st_mode)) {
            info.end_of_file = st.st_size;
            // The host counts st_blocks in units of 512 bytes whatever its block size: 8 blocks
            // are 4096 bytes.
            info.allocation_size = int64_t(st.st_blocks) * 512;
        }
        info.file_name = name;
        // "." and ".." first, then the names in the order of their upper-case forms.
        found.emplace_back(dots ? std::u16string(name.size() == 1 ? u"\x01" : u"\x02") : machine::fold_name(name),
                           std::move(info));
    }
    ::closedir(d);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& e : found) f.listing.push_back(std::move(e.second));
    return f.listing.empty() ? status::no_such_file : status::success;
}

}  // namespace

// The steps are ordered so that a refused opening changes nothing: checks and share entry come
// first, and only then is an existing file cut to zero length or given new attributes.
status create_file(handle* out, uint32_t desired_access, const object_attributes& oa, io_status_block* iosb,
                   uint32_t file_attributes, uint32_t share_access, uint32_t disposition, uint32_t options)
{
    if (!out) return finish(iosb, status::invalid_parameter);
    *out = nullptr;
    uint32_t access = normalise_access(desired_access);
    // Share access has three bits, read, write and delete, so 7 is the largest value. Deleting on
    // close needs delete access in the same opening.
    if (disposition > file_overwrite_if || share_access > 7 ||
        ((options & file_directory_file) && (options & file_non_directory_file)) ||
        ((options & file_delete_on_close) && !(access & delete_access)))
        return finish(iosb, status::invalid_parameter);
    auto f = std::make_shared<file_object>();
    status st = resolve(oa, f->win_path, f->host);
    if (!success(st)) {
        std::string text;
        machine::to_utf8(view_of(oa.object_name), text);
        char number[16];
        std::snprintf(number, sizeof number, "0x%08X", unsigned(code(st)));
        dbg_print(0, 0, "file: refused path \"" + text + "\" (" + number + ")\n");
        return finish(iosb, st);
    }

    bool created = false;
    // Up to nine passes, attempts 0 to 8. Another pass follows when the name appeared or vanished
    // between two steps; after the last one the caller gets an error instead of an endless loop.
    for (int attempt = 0;; ++attempt) {
        st = open_host(f->host, access, disposition, options, f->fd, created, f->directory);
        if (st == retry_open && attempt < 8) continue;   // made or removed by another meanwhile
        if (!success(st)) return finish(iosb, st == retry_open ? status::sharing_violation : st);
        // Directories skip the share record and the read-only and running-program checks, which
        // concern file contents.
        if (f->directory) break;
        struct stat hst {};
        ::fstat(f->fd, &hst);
        // A file made by this call is exempt: it may be created with the read-only attribute and
        // still be written through the handle that made it.
        bool read_only = !created && !(hst.st_mode & S_IWUSR);
        bool overwrite = !created && disposition != file_open && disposition != file_open_if;
        // The cheap mode test comes first, and running_image, which may walk all of /proc, is
        // asked only for an existing file that would be written.
        if (read_only && ((access & write_class) || overwrite)) st = status::access_denied;
        else if (!created && ((access & write_class) || overwrite) && running_image(hst)) st = status::access_denied;
        else if (read_only && (options & file_delete_on_close)) st = status::cannot_delete;
        else st = f->share.enter(f->fd, f->host, share_classes(access), share_access, options & file_delete_on_close);
        if (success(st)) break;
        // Only a file this call made is removed again; an existing one stays.
        if (created) ::unlink(f->host.c_str());
        ::close(f->fd);
        // Keeps the destructor from closing the same number again, which could by then belong to
        // another file.
        f->fd = -1;
        if (st != status::object_name_not_found || attempt >= 8) return finish(iosb, st);
    }
    uint64_t info = created ? file_created : file_opened;
    if (!f->directory && !created && disposition != file_open && disposition != file_open_if) {
        // By now the share record has accepted the opening, so other holders have had their say
        // before the contents go. On failure the file_object's destructor gives back the entry and
        // the descriptor.
        if (::ftruncate(f->fd, 0) != 0) return finish(iosb, status_from_errno(errno));
        store_attributes(f->fd, false, (file_attributes & ~file_attribute_normal) | file_attribute_archive);
        info = disposition == file_supersede ? file_superseded : file_overwritten;
    } else if (created) {
        store_attributes(f->fd, f->directory,
                         (file_attributes & ~file_attribute_normal) | (f->directory ? 0 : file_attribute_archive));
    }
    f->access = access;
    f->options = options;
    handle h = insert_handle(f);
    if (!h) return finish(iosb, status::insufficient_resources);
    *out = h;
    return finish(iosb, status::success, info);
}

status open_file(handle* out, uint32_t desired_access, const object_attributes& oa, io_status_block* iosb,
                 uint32_t share_access, uint32_t open_options)
{
    return create_file(out, desired_access, oa, iosb, file_attribute_normal, share_access, file_open, open_options);
}

namespace {
// Null unless set_file_faults has installed an object. Despite the name, read_file consults it as
// well.
std::atomic<file_faults*> write_faults{nullptr};
}  // namespace

// Reads until length is met or the file ends. At position 10 in a file of 50 bytes, a read of 100
// returns success with 40 and moves the position to 50; the next one returns end_of_file. A read
// of length 0 succeeds with 0 bytes.
status read_file(handle h, io_status_block* iosb, void* buffer, uint32_t length, const int64_t* byte_offset)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return finish(iosb, st);
    if (f->directory) return finish(iosb, status::invalid_device_request);
    if (!(f->access & file_read_data)) return finish(iosb, status::access_denied);
    if (file_faults* faults = write_faults.load()) {
        status injected = faults->on_read(f->win_path, length);
        if (!success(injected)) return finish(iosb, injected);
    }
    // Held over the whole transfer, so two reads without an offset on the same handle cannot take
    // the same bytes.
    std::lock_guard<std::mutex> g(f->lock);
    int64_t at = byte_offset ? *byte_offset : f->position;
    if (at < 0) return finish(iosb, status::invalid_parameter);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(f->fd, static_cast<char*>(buffer) + done, length - done, at + done);
        if (n < 0 && errno == EINTR) continue;
        // An error part of the way reports no bytes and leaves the position where it was.
        if (n < 0) return finish(iosb, status_from_errno(errno));
        if (n == 0) break;
        done += uint32_t(n);
    }
    // A read with an explicit offset does not move the position.
    if (!byte_offset) f->position = at + done;
    if (done == 0 && length > 0) return finish(iosb, status::end_of_file);
    return finish(iosb, status::success, done);
}

// Returns the previous object so that the caller can put it back. Ownership stays with the caller,
// and the object must outlive any read or write that has already loaded the pointer.
file_faults* set_file_faults(file_faults* faults) noexcept { return write_faults.exchange(faults); }

status write_file(handle h, io_status_block* iosb, const void* data, uint32_t length, const int64_t* byte_offset)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return finish(iosb, st);
    if (f->directory) return finish(iosb, status::invalid_device_request);
    if (!(f->access & write_class)) return finish(iosb, status::access_denied);
    if (file_faults* faults = write_faults.load()) {
        status injected = faults->on_write(f->win_path, length);
        if (!success(injected)) return finish(iosb, injected);
    }
    std::lock_guard<std::mutex> g(f->lock);
    int64_t at = byte_offset ? *byte_offset : f->position;
    // Both the given offset and the position are ignored here: with append access alone, a write
    // at offset 0 to a file of 100 bytes lands at 100.
    if (!(f->access & file_write_data)) {   // append access alone writes at the end
        struct stat hst {};
        if (::fstat(f->fd, &hst) != 0) return finish(iosb, status_from_errno(errno));
        at = hst.st_size;
    }
    if (at < 0) return finish(iosb, status::invalid_parameter);
    uint32_t done = 0;
    while (done < length) {
        ssize_t n = ::pwrite(f->fd, static_cast<const char*>(data) + done, length - done, at + done);
        if (n < 0 && errno == EINTR) continue;
        // Unlike a read, a write that fails half-way reports the bytes already written. A result
        // of 0 counts as a full disk, since trying again could loop for ever.
        if (n <= 0) return finish(iosb, n < 0 ? status_from_errno(errno) : status::disk_full, done);
        done += uint32_t(n);
    }
    if (!byte_offset) f->position = at + done;
    if (f->options & file_write_through) ::fdatasync(f->fd);
    return finish(iosb, status::success, done);
}

status flush_buffers_file(handle h, io_status_block* iosb)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return finish(iosb, st);
    // Not every host file system can sync a directory, so for one a failed fsync still counts as
    // success.
    return finish(iosb, ::fsync(f->fd) == 0 || f->directory ? status::success : status_from_errno(errno));
}

status query_position(handle h, int64_t& position)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    std::lock_guard<std::mutex> g(f->lock);
    position = f->position;
    return status::success;
}

status set_position(handle h, int64_t position)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    // There is no upper check: a position past the end is allowed. A read there returns
    // end_of_file, and a write leaves a gap that reads as zeros.
    if (position < 0) return status::invalid_parameter;
    std::lock_guard<std::mutex> g(f->lock);
    f->position = position;
    return status::success;
}

status query_standard_information(handle h, file_standard_information& out)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    struct stat hst {};
    if (::fstat(f->fd, &hst) != 0) return status_from_errno(errno);
    out = {};
    out.directory = f->directory;
    if (!f->directory) {
        out.end_of_file = hst.st_size;
        out.allocation_size = int64_t(hst.st_blocks) * 512;
    }
    out.number_of_links = uint32_t(hst.st_nlink);
    out.delete_pending = f->delete_directory;
    return status::success;
}

status query_basic_information(handle h, file_basic_information& out)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    struct stat hst {};
    if (::fstat(f->fd, &hst) != 0) return status_from_errno(errno);
    fill_basic(f->fd, hst, out);
    return status::success;
}

// Only the last access and last write times are applied; the creation and change times passed in
// are not used.
status set_basic_information(handle h, const file_basic_information& in)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    if (!(f->access & file_write_attributes)) return status::access_denied;
    struct timespec times[2] = {host_time(in.last_access_time), host_time(in.last_write_time)};
    if (::futimens(f->fd, times) != 0) return status_from_errno(errno);
    // 0 leaves the attributes alone, while file_attribute_normal by itself reaches
    // store_attributes as 0 and so clears the stored bits and read-only.
    if (in.file_attributes) store_attributes(f->fd, f->directory, in.file_attributes & ~file_attribute_normal);
    return status::success;
}

// A larger end extends the file with zeros and a smaller one cuts it. The position is not moved,
// so it may lie past the new end.
status set_end_of_file(handle h, int64_t end)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    if (f->directory) return status::invalid_device_request;
    if (!(f->access & file_write_data)) return status::access_denied;
    if (end < 0) return status::invalid_parameter;
    return ::ftruncate(f->fd, end) == 0 ? status::success : status_from_errno(errno);
}

// Marks or unmarks for deletion; nothing is removed here. A directory keeps the mark in its own
// object until the destructor runs, a file keeps it in the share record.
status set_disposition(handle h, bool delete_file)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    if (!(f->access & delete_access)) return status::access_denied;
    if (f->directory) {
        std::error_code ec;
        // is_empty returns false on an error too, so a folder that cannot be examined is reported
        // as not empty.
        if (delete_file && !std::filesystem::is_empty(f->host, ec)) return status::directory_not_empty;
        f->delete_directory = delete_file;
        return status::success;
    }
    struct stat hst {};
    if (delete_file && ::fstat(f->fd, &hst) == 0 && !(hst.st_mode & S_IWUSR)) return status::cannot_delete;
    // Uses the hst filled by the line before, so the order matters. If that fstat failed, hst is
    // still all zero, is no regular file, and running_image answers false.
    if (delete_file && running_image(hst)) return status::access_denied;
    return f->share.set_delete_pending(delete_file);
}

status set_rename(handle h, bool replace_if_exists, handle root, std::u16string_view new_name)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    if (!(f->access & delete_access)) return status::access_denied;
    std::u16string win;
    std::filesystem::path target;
    st = resolve(root, new_name, win, target);
    if (!success(st)) return st;
    std::lock_guard<std::mutex> g(f->lock);
    if (target == f->host) {
        // The same file, perhaps in another case: take the new spelling.
        size_t cut = win.find_last_of(u"\\/");
        std::string last;
        if (!machine::to_utf8(cut == win.npos ? win : std::u16string_view(win).substr(cut + 1), last))
            return status::object_name_invalid;
        target = f->host.parent_path() / last;
        if (target != f->host && ::rename(f->host.c_str(), target.c_str()) != 0) return status_from_errno(errno);
    } else {
        struct stat tst {};
        // lstat looks at the name itself, so a link is seen as a link and refused below instead of
        // being judged by what it points to.
        if (::lstat(target.c_str(), &tst) == 0) {
            if (!replace_if_exists) return status::object_name_collision;
            if (S_ISDIR(tst.st_mode) || S_ISLNK(tst.st_mode) || file_in_use(target)) return status::access_denied;
            if (::rename(f->host.c_str(), target.c_str()) != 0) return rename_status(errno);
        } else {
            std::error_code ec;
            if (!std::filesystem::is_directory(target.parent_path(), ec)) return status::object_path_not_found;
            // If the name appears after the lstat, RENAME_NOREPLACE makes the host answer EEXIST
            // instead of overwriting it, even when replacing was allowed.
            if (::renameat2(AT_FDCWD, f->host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0)
                return errno == EEXIST ? status::object_name_collision : rename_status(errno);
        }
    }
    // The destructor, query_name and later renames go by these, so they change only after the host
    // rename has succeeded.
    f->host = target;
    f->win_path = win;
    return status::success;
}

// Returns one entry for each call. The pattern counts only when a listing is made, on the first
// call or with restart_scan; on other calls it is ignored.
status query_directory_file(handle h, io_status_block* iosb, file_directory_information& out,
                            const unicode_string* pattern, bool restart_scan)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return finish(iosb, st);
    if (!f->directory) return finish(iosb, status::invalid_parameter);
    if (!(f->access & file_list_directory)) return finish(iosb, status::access_denied);
    std::lock_guard<std::mutex> g(f->lock);
    if (!f->listed || restart_scan) {
        std::u16string_view p = view_of(pattern);
        st = list_directory(*f, p.empty() ? u"*" : p);
        if (!success(st)) return finish(iosb, st);
    }
    if (f->next_entry >= f->listing.size()) return finish(iosb, status::no_more_files);
    out = f->listing[f->next_entry++];
    return finish(iosb, status::success);
}

status query_attributes_file(const object_attributes& oa, file_basic_information& out)
{
    handle h = nullptr;
    // Asks for no read, write or delete access and shares all three, so it does not compete with
    // other openings. Options of 0 accept files and directories alike.
    status st = open_file(&h, file_read_attributes | synchronize, oa, nullptr,
                          file_share_read | file_share_write | file_share_delete, 0);
    if (!success(st)) return st;
    st = query_basic_information(h, out);
    close(h);
    return st;
}

status delete_file(const object_attributes& oa)
{
    handle h = nullptr;
    status st = open_file(&h, delete_access | synchronize, oa, nullptr,
                          file_share_read | file_share_write | file_share_delete, 0);
    if (!success(st)) return st;
    // The mark takes effect through the close that follows, and that close is needed on failure
    // too.
    st = set_disposition(h, true);
    close(h);
    return st;
}

status query_name(handle h, std::u16string& out)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    std::lock_guard<std::mutex> g(f->lock);
    out = f->win_path;
    return status::success;
}

status query_security(handle h, std::string& out)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    if (!(f->access & read_control)) return status::access_denied;
    // The buffer has the largest size set_security accepts, so one call reads whatever that
    // stored; the text is then cut to the length the host returned.
    std::string text(max_security_text, '\0');
    const ssize_t n = ::fgetxattr(f->fd, security_xattr, text.data(), text.size());
    if (n < 0) {
        // A file without a stored list and a file system that cannot keep one both give an empty
        // text and success.
        if (errno != ENODATA && errno != ENOTSUP) return status_from_errno(errno);
        text.clear();   // nothing kept: the default access
    } else {
        text.resize(size_t(n));
    }
    out = std::move(text);
    return status::success;
}

status set_security(handle h, std::string_view text)
{
    status st;
    auto f = file_of(h, st);
    if (!f) return st;
    if (!(f->access & write_dac)) return status::access_denied;
    if (text.size() > max_security_text) return status::invalid_parameter;
    // Returns whether the host took the change and leaves errno for the checks below. An empty
    // text removes the list, and it counts as done if there was none.
    auto store = [&] {
        if (text.empty()) return ::fremovexattr(f->fd, security_xattr) == 0 || errno == ENODATA;
        return ::fsetxattr(f->fd, security_xattr, text.data(), text.size(), 0) == 0;
    };
    bool stored = store();
    struct stat hst {};
    // The host asks for write permission on a read-only file, which Windows
    // does not: the list is written with it lent for the moment.
    if (!stored && errno == EACCES && ::fstat(f->fd, &hst) == 0 && !(hst.st_mode & S_IWUSR) &&
        ::fchmod(f->fd, (hst.st_mode & 07777) | S_IWUSR) == 0) {
        stored = store();
        // The fchmod that restores the mode can change errno, but the final return must report why
        // storing failed.
        const int err = errno;
        ::fchmod(f->fd, hst.st_mode & 07777);
        errno = err;
    }
    if (stored) return status::success;
    return errno == ENOTSUP ? status::not_supported : status_from_errno(errno);
}

}  // namespace nt
