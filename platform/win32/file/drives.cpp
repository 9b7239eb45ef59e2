// drives.cpp: drive types and free space: the drive folders of the machine
// root, described further by the root's "drives" file, their space read from
// the host's file system.
#include "platform/win32/file/drives.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/machine/root.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/path/current_dir.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

// Answers drive type and free space queries by reducing a path to a drive letter and looking at
// that letter's folder under the machine root. Sizes come from statvfs on the folder, and the
// description read from the root's drives file then overrides the type, cluster size or free bytes
// where it names them. The defaults here stand for a drive without such a line: fixed, with the
// host's block and free space. The file is read anew on each describe call, so edits to it take
// effect at the next query.
struct drive_description {
    uint32_t type = drive_fixed;
    uint64_t cluster = 0;   // 0: the host file system's block
    bool free_given = false;
    uint64_t free = 0;
};

// The drive letter of a path in lower case, 0 when it names none.
char drive_letter(const char16_t* path)
{
    // Declared outside the branch because path may point into it until the function returns.
    std::u16string current;
    if (!path) {
        char16_t buffer[max_path] = {};
        if (!get_current_directory_w(max_path, buffer)) return 0;
        current = buffer;
        path = current.c_str();
    }
    const char16_t c = path[0];
    // Only a colon in second place makes a drive, so a path starting with two backslashes gives 0.
    if (path[1] != u':') return 0;
    if (c >= u'A' && c <= u'Z') return char(c - u'A' + 'a');
    if (c >= u'a' && c <= u'z') return char(c);
    return 0;
}

uint32_t type_by_name(const std::string& name)
{
    if (name == "removable") return drive_removable;
    if (name == "remote") return drive_remote;
    if (name == "cdrom") return drive_cdrom;
    if (name == "ramdisk") return drive_ramdisk;
    if (name == "fixed") return drive_fixed;
    return drive_unknown;
}

// The root's description of the drive; words it does not know are ignored.
drive_description describe(char letter)
{
    drive_description d;
    std::ifstream in(machine::root_path() / "drives");
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        // Setting bit 0x20 folds an ASCII capital to lower case: 'C' is 0x43 and becomes 0x63,
        // 'c'. If several lines name the same letter, a later line overrides just the values it
        // gives.
        if (!(words >> first) || first.size() != 1 || (first[0] | 0x20) != letter) continue;
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
            char* end = nullptr;
            const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
            // The whole value must be digits that strtoull consumes: for 10k, end stops at the k
            // and the word is ignored.
            const bool is_number = !value.empty() && end && *end == 0;
            // An unrecognised type name is not ignored like other bad values; it makes the drive
            // drive_unknown.
            if (key == "type") d.type = type_by_name(value);
            // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 5000
            // & 4999 is not, so 5000 is refused.
            if (key == "cluster" && is_number && number >= 512 && number <= 65536 && (number & (number - 1)) == 0)
                d.cluster = number;
            if (key == "free" && is_number) {
                d.free_given = true;
                d.free = number;
            }
        }
    }
    return d;
}

std::filesystem::path drive_folder(char letter) { return machine::root_path() / std::string(1, letter); }

bool drive_exists(char letter)
{
    std::error_code ec;
    // Letter 0, a path without a drive, is rejected before a folder name is built from it. The
    // error_code overload reports a missing folder as false instead of throwing.
    return letter && std::filesystem::is_directory(drive_folder(letter), ec);
}

struct space {
    uint64_t cluster = 0, free = 0, total = 0;
};

bool drive_space(char letter, space& out)
{
    struct statvfs fs {};
    if (::statvfs(drive_folder(letter).c_str(), &fs) != 0) return false;
    const drive_description d = describe(letter);
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is zero.
    const uint64_t block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    // The clamp changes the reported cluster only: a 1 MiB block gives 65536 here, while the byte
    // totals below still use the real block. The result is at least 512, so callers can divide by
    // it.
    out.cluster = d.cluster ? d.cluster : std::clamp<uint64_t>(block, 512, 65536);
    out.total = uint64_t(fs.f_blocks) * block;
    out.free = d.free_given ? d.free : uint64_t(fs.f_bavail) * block;
    // A described free figure may exceed the real file system, so the total is raised to it and
    // free never passes total.
    out.total = std::max(out.total, out.free);
    return true;
}

}  // namespace

uint32_t get_drive_type_w(const char16_t* root_path)
{
    const char letter = drive_letter(root_path);
    if (!drive_exists(letter)) return drive_no_root_dir;
    return describe(letter).type;
}

bool get_disk_free_space_w(const char16_t* root_path, uint32_t* sectors_per_cluster, uint32_t* bytes_per_sector,
                           uint32_t* free_clusters, uint32_t* total_clusters)
{
    const char letter = drive_letter(root_path);
    space s;
    if (!drive_exists(letter) || !drive_space(letter, s)) {
        set_last_error(error_path_not_found);
        return false;
    }
    constexpr uint32_t sector = 512;
    if (sectors_per_cluster) *sectors_per_cluster = uint32_t(s.cluster / sector);
    if (bytes_per_sector) *bytes_per_sector = sector;
    // The counts are 32 bits wide. With 4096-byte clusters, 16 TiB is 2^32 clusters, one more than
    // fits, and is reported as 0xFFFFFFFF.
    if (free_clusters) *free_clusters = uint32_t(std::min<uint64_t>(s.free / s.cluster, 0xFFFFFFFF));
    if (total_clusters) *total_clusters = uint32_t(std::min<uint64_t>(s.total / s.cluster, 0xFFFFFFFF));
    set_last_error(error_success);
    return true;
}

bool get_disk_free_space_ex_w(const char16_t* directory, uint64_t* free_to_caller, uint64_t* total_bytes,
                              uint64_t* total_free)
{
    const char letter = drive_letter(directory);
    // A null directory means the current one, which is taken to be a folder without asking.
    const uint32_t attributes = directory ? get_file_attributes_w(directory) : file_attribute_directory;
    space s;
    // The invalid marker is tested before the directory bit because it is not a set of attributes.
    // A plain file also fails here, with the same error as a missing folder.
    if (!drive_exists(letter) || attributes == invalid_file_attributes ||
        !(attributes & file_attribute_directory) || !drive_space(letter, s)) {
        set_last_error(error_path_not_found);
        return false;
    }
    if (free_to_caller) *free_to_caller = s.free;
    if (total_bytes) *total_bytes = s.total;
    if (total_free) *total_free = s.free;
    set_last_error(error_success);
    return true;
}

}  // namespace win
