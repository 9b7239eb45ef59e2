// folders.cpp: known folders at their places on a fresh machine, the
// per-user ones below C:\Users\<user>.
#include "platform/win32/file/folders.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/nt/clock.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"

namespace win {
namespace {

// Turns folder identifiers into fixed Windows paths, and forms temporary file names and the
// running program's own path. A known-folder request takes its text from known_path, then
// is_directory checks the disk and make_folders fills in missing levels if the caller allows it;
// the temporary folder is made without asking. The temporary, Windows and system folders reach the
// caller's buffer through copy_out, which writes all or nothing, while the module path is cut to
// fit.
std::u16string profile_dir()
{
    return u"C:\\Users\\" + machine::user_name();
}

bool known_path(const known_folder_id& id, std::u16string& out)
{
    if (id == folderid_program_data) out = u"C:\\ProgramData";
    else if (id == folderid_program_files) out = u"C:\\Program Files";
    else if (id == folderid_program_files_x86) out = u"C:\\Program Files (x86)";
    else if (id == folderid_local_app_data) out = profile_dir() + u"\\AppData\\Local";
    else if (id == folderid_roaming_app_data) out = profile_dir() + u"\\AppData\\Roaming";
    else if (id == folderid_profile) out = profile_dir();
    else if (id == folderid_desktop) out = profile_dir() + u"\\Desktop";
    else if (id == folderid_documents) out = profile_dir() + u"\\Documents";
    else if (id == folderid_common_programs) out = u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    else if (id == folderid_windows) out = u"C:\\Windows";
    else if (id == folderid_system) out = u"C:\\Windows\\System32";
    else return false;
    return true;
}

bool is_directory(const std::u16string& path)
{
    uint32_t a = get_file_attributes_w(path.c_str());
    return a != invalid_file_attributes && (a & file_attribute_directory);
}

// Makes every missing folder of a drive-absolute path.
bool make_folders(const std::u16string& path)
{
    // The search starts at 3 to step over the drive root. For "C:\ProgramData\X" the first pass
    // takes the part before index 14, "C:\ProgramData"; the next finds no backslash, so npos makes
    // substr return the whole path and the loop ends.
    for (size_t at = path.find(u'\\', 3);; at = path.find(u'\\', at + 1)) {
        std::u16string part = path.substr(0, at);
        // A file in the way is no folder, whatever made it.
        if (!is_directory(part) && !create_directory_w(part.c_str(), nullptr) &&
            (get_last_error() != error_already_exists || !is_directory(part)))
            return false;
        if (at == std::u16string::npos) return true;
    }
}

// The size counts the NUL, so a result below it means success. "C:\Windows" has 10 units: a size
// of 11 copies it and returns 10, while a size of 10 writes nothing and returns 11.
uint32_t copy_out(const std::u16string& text, char16_t* buffer, uint32_t size)
{
    if (!buffer || size <= text.size()) return uint32_t(text.size() + 1);
    std::memcpy(buffer, text.data(), text.size() * 2);
    buffer[text.size()] = 0;
    return uint32_t(text.size());
}

}  // namespace

hresult sh_get_known_folder_path(const known_folder_id& id, uint32_t flags, handle token, std::u16string& path)
{
    std::u16string p;
    if (token || !known_path(id, p)) return e_invalidarg;
    if (!is_directory(p) && (!(flags & kf_flag_create) || !make_folders(p)))
        return hresult_from_win32(error_file_not_found);
    path = std::move(p);
    return s_ok;
}

uint32_t get_temp_path_w(uint32_t buffer_length, char16_t* buffer)
{
    std::u16string p = profile_dir() + u"\\AppData\\Local\\Temp";
    if (!is_directory(p) && !make_folders(p)) return 0;
    // The folder checks above can leave an error behind even when they end well, so it is cleared
    // here.
    set_last_error(error_success);
    return copy_out(p + u"\\", buffer, buffer_length);
}

uint32_t get_temp_file_name_w(const char16_t* path_name, const char16_t* prefix, uint32_t unique,
                              char16_t* temp_file_name)
{
    if (!path_name || !temp_file_name) {
        set_last_error(error_invalid_parameter);
        return 0;
    }
    std::u16string base(path_name);
    if (!base.empty() && base.back() != u'\\') base += u'\\';
    if (prefix) base += std::u16string_view(prefix).substr(0, std::min<size_t>(3, std::u16string_view(prefix).size()));
    // Only the low 16 bits count: 0x12345 starts at 0x2345. Without a caller's number, two clocks
    // are mixed to vary the starting place.
    uint16_t start = uint16_t(unique ? unique : (nt::interrupt_time() / 10'000) ^ (nt::system_time() & 0xFFFF));
    for (uint32_t attempt = 0; attempt < 65535; ++attempt) {
        uint16_t n = uint16_t(start + attempt);
        // Zero is skipped because a return of 0 means failure.
        if (n == 0) continue;
        char16_t hex[5];
        for (int i = 0; i < 4; ++i) hex[i] = u"0123456789ABCDEF"[(n >> (12 - 4 * i)) & 0xF];
        hex[4] = 0;
        std::u16string name = base + hex + u".TMP";
        if (name.size() >= max_path) {
            set_last_error(error_invalid_name);
            return 0;
        }
        if (!unique) {
            // With create_new, finding a free name and claiming it are one step, so two callers
            // can't get the same one. The empty file stays after the close.
            handle h = create_file_w(name.c_str(), generic_write, 0, nullptr, create_new, file_attribute_normal, nullptr);
            if (h == invalid_handle_value) {
                if (get_last_error() == error_file_exists || get_last_error() == error_access_denied) continue;
                return 0;
            }
            close_handle(h);
        }
        std::memcpy(temp_file_name, name.c_str(), (name.size() + 1) * 2);
        set_last_error(error_success);
        return n;
    }
    set_last_error(error_file_exists);
    return 0;
}

uint32_t get_windows_directory_w(char16_t* buffer, uint32_t size)
{
    return copy_out(u"C:\\Windows", buffer, size);
}

uint32_t get_system_directory_w(char16_t* buffer, uint32_t size)
{
    return copy_out(u"C:\\Windows\\System32", buffer, size);
}

uint32_t get_module_file_name_w(handle module, char16_t* buffer, uint32_t size)
{
    std::error_code ec;
    std::string link = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    // A program whose file was deleted while it runs still names that file.
    machine::strip_deleted_mark(link);
    // The first part below the root must be one lowercase letter, the drive. With a root of /m,
    // /m/c/App/a.exe gives "c/App/a.exe" and in the end "C:\App\a.exe"; a program outside the root
    // gives ".." first and is refused.
    std::filesystem::path rel = std::filesystem::path(link).lexically_relative(machine::root_path());
    std::string first = rel.empty() ? std::string() : rel.begin()->string();
    std::u16string path;
    if (module || ec || first.size() != 1 || first[0] < 'a' || first[0] > 'z' ||
        !machine::to_utf16(rel.lexically_relative(first).string(), path)) {
        set_last_error(module ? error_invalid_handle : error_file_not_found);
        return 0;
    }
    for (char16_t& c : path)
        if (c == u'/') c = u'\\';
    path = std::u16string(1, char16_t(first[0] - 'a' + 'A')) + u":\\" + path;
    if (!buffer || size == 0) {
        set_last_error(error_insufficient_buffer);
        return 0;
    }
    // One unit is kept for the NUL. A path of 20 units with a size of 10 copies 9 and returns 9,
    // and only the last error tells that it was cut.
    uint32_t n = uint32_t(std::min<size_t>(path.size(), size - 1));
    std::memcpy(buffer, path.data(), n * 2);
    buffer[n] = 0;
    set_last_error(n < path.size() ? error_insufficient_buffer : error_success);
    return n;
}

}  // namespace win
