// current_dir.cpp: one current directory per process, kept with its
// trailing backslash under a lock.
#include "platform/win32/path/current_dir.h"

#include <mutex>

#include "platform/win32/file/file.h"
#include "platform/win32/path/path_names.h"
#include "platform/win32/sync/win_error.h"

namespace win {

namespace {

// Holds the process's current directory and resolves names against it. The stored text ends in a
// backslash, so a relative name is joined by plain appending. Readers work on a copy taken under
// the lock. Setting the directory first makes the full name, which itself reads the current
// directory, then checks the folder, and takes the lock only to store the result.
constexpr uint32_t error_directory = 267;
constexpr uint32_t error_filename_exced_range = 206;

struct current {
    std::mutex lock;
    std::u16string dir = u"C:\\";
};

current& state()
{
    static current* c = new current;   // file calls may run during static destruction
    return *c;
}

bool separator(char16_t c) { return c == u'\\' || c == u'/'; }
bool letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::u16string current_dir()
{
    std::lock_guard<std::mutex> guard(state().lock);
    return state().dir;
}

}  // namespace

std::u16string absolute_path(std::u16string_view p)
{
    // The tests below read the first character, so an empty name must leave here.
    if (p.empty()) return std::u16string(p);
    const bool has_drive = p.size() >= 2 && letter(p[0]) && p[1] == u':';
    if (has_drive && p.size() >= 3 && separator(p[2])) return std::u16string(p);
    // Two leading separators mark a UNC name, and "\?" the start of a native one.
    if (separator(p[0]) && (p.size() >= 2 && (separator(p[1]) || p[1] == u'?'))) return std::u16string(p);
    const std::u16string dir = current_dir();
    // With "C:\Windows\" as current directory, "\x" becomes "C:\x".
    if (separator(p[0])) return dir.substr(0, 2) + std::u16string(p);
    if (has_drive) {
        // Setting bit 0x20 compares the drive letters without case: in "C:\Windows\", "c:x" gives
        // "C:\Windows\x", while "D:x" gives "D:\x" below.
        if ((dir[0] | 0x20) == (p[0] | 0x20)) return dir + std::u16string(p.substr(2));
        return std::u16string(p.substr(0, 2)) + u"\\" + std::u16string(p.substr(2));
    }
    return dir + std::u16string(p);
}

uint32_t get_current_directory_w(uint32_t buffer_len, char16_t* buffer)
{
    std::u16string dir = current_dir();
    // "C:\Windows\" loses its backslash; "C:\" has 3 units and keeps it, since "C:" alone would be
    // drive-relative.
    if (dir.size() > 3) dir.pop_back();
    // For "C:\Windows" a short buffer gives 11, the size with the NUL; success gives 10.
    if (!buffer || dir.size() + 1 > buffer_len) return uint32_t(dir.size() + 1);
    dir.copy(buffer, dir.size());
    buffer[dir.size()] = 0;
    return uint32_t(dir.size());
}

bool set_current_directory_w(const char16_t* path)
{
    if (!path || !*path) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    char16_t full[1024];
    const uint32_t n = get_full_path_name_w(path, 1024, full, nullptr);
    if (n == 0 || n >= 1024) {
        // A result that does not fit sets no error of its own, so it is set here.
        if (n >= 1024) set_last_error(error_filename_exced_range);
        return false;
    }
    // A drive's root is always there.
    const uint32_t attributes = n == 3 ? file_attribute_directory : get_file_attributes_w(full);
    if (attributes == invalid_file_attributes) return false;
    if (!(attributes & file_attribute_directory)) {
        set_last_error(error_directory);
        return false;
    }
    std::u16string dir(full, n);
    // "C:\Windows" and "C:\Windows\" are both stored as "C:\Windows\".
    if (dir.back() != u'\\') dir += u'\\';
    // Locking any earlier would deadlock, because get_full_path_name_w reads the current directory
    // through the same mutex.
    std::lock_guard<std::mutex> guard(state().lock);
    state().dir = std::move(dir);
    return true;
}

}  // namespace win
