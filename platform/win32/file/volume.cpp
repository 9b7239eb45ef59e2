// volume.cpp: volume handles of the machine root's drives, their
// information, the process error mode, and the pending rename operations of
// moves delayed until the next start.
#include "platform/win32/file/volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/machine/path_map.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/registry/registry.h"

namespace win {
namespace {

class volume_object final : public kernel_object {
public:
    explicit volume_object(char16_t drive) : drive(drive) {}
    char16_t drive;
};

bool is_drive_letter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// The drive letter of "X:\" or "\\.\X:\", 0 for anything else.
char16_t drive_of_root(std::u16string_view root)
{
    if (root.starts_with(u"\\\\.\\")) root.remove_prefix(4);
    if (root.size() == 3 && is_drive_letter(root[0]) && root[1] == u':' && root[2] == u'\\') return root[0];
    return 0;
}

bool drive_present(char16_t drive)
{
    const char16_t root[] = {drive, u':', u'\\', 0};
    std::filesystem::path host;
    std::error_code e;
    return nt::success(machine::map_path(root, host)) && std::filesystem::is_directory(host, e);
}

uint32_t copy_text(const std::u16string& text, char16_t* buffer, uint32_t size)
{
    if (!buffer) return 0;
    if (size <= text.size()) return error_more_data;
    std::memcpy(buffer, text.data(), text.size() * sizeof(char16_t));
    buffer[text.size()] = 0;
    return 0;
}

std::atomic<uint32_t> error_mode{0};

const char16_t session_manager_key[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char16_t pending_renames_value[] = u"PendingFileRenameOperations";

}  // namespace

bool is_volume_name(const char16_t* path)
{
    std::u16string_view p(path);
    return p.size() == 6 && p.starts_with(u"\\\\.\\") && is_drive_letter(p[4]) && p[5] == u':';
}

handle open_volume(const char16_t* path, uint32_t disposition)
{
    if (disposition != open_existing) {
        set_last_error(error_access_denied);
        return invalid_handle_value;
    }
    if (!drive_present(path[4])) {
        set_last_error(error_file_not_found);
        return invalid_handle_value;
    }
    handle out = insert_handle(std::make_shared<volume_object>(path[4]));
    if (out) set_last_error(error_success);
    return out ? out : invalid_handle_value;
}

bool flush_volume(handle h)
{
    auto volume = reference_handle_as<volume_object>(h);
    if (!volume) return false;
    const char16_t root[] = {volume->drive, u':', u'\\', 0};
    std::filesystem::path host;
    if (!nt::success(machine::map_path(root, host))) {
        set_last_error(error_file_not_found);
        return true;
    }
    int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && ::syncfs(fd) == 0;
    if (fd >= 0) ::close(fd);
    set_last_error(ok ? error_success : error_gen_failure);
    return true;
}

bool get_volume_information_w(const char16_t* root, char16_t* volume_name, uint32_t volume_name_size,
                              uint32_t* serial_number, uint32_t* max_component_length, uint32_t* file_system_flags,
                              char16_t* file_system_name, uint32_t file_system_name_size)
{
    const char16_t drive = root ? drive_of_root(root) : 0;
    if (!drive || !drive_present(drive)) {
        set_last_error(error_path_not_found);
        return false;
    }
    uint32_t e = copy_text(u"", volume_name, volume_name_size);
    if (!e) e = copy_text(u"NTFS", file_system_name, file_system_name_size);
    if (e) {
        set_last_error(e);
        return false;
    }
    // A stable number per drive letter, as a formatted volume keeps its own.
    if (serial_number) *serial_number = 0x4B560000u | uint32_t(drive & ~0x20);
    if (max_component_length) *max_component_length = 255;
    if (file_system_flags) *file_system_flags = 0x00000003;   // case-preserved and case-sensitive search
    set_last_error(error_success);
    return true;
}

uint32_t set_error_mode(uint32_t mode)
{
    return error_mode.exchange(mode);
}

bool record_pending_rename(const char16_t* existing, const char16_t* new_name, uint32_t flags)
{
    if (!existing || !*existing) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    hkey key = nullptr;
    lstatus st = reg_create_key_ex_w(hkey_local_machine, session_manager_key, 0, nullptr, reg_option_non_volatile,
                                     key_all_access, nullptr, &key, nullptr);
    if (st != 0) {
        set_last_error(uint32_t(st));
        return false;
    }
    // The list as stored: texts each ended by a NUL (a deletion's target is
    // an empty text), then the NUL that ends the list, taken off here before
    // the new pair goes on: the source, and the target ("!" in front when it
    // may be replaced) or an empty text for a deletion.
    std::u16string list;
    uint32_t type = 0, size = 0;
    if (reg_query_value_ex_w(key, pending_renames_value, nullptr, &type, nullptr, &size) == 0 &&
        type == reg_multi_sz && size >= 2) {
        list.resize(size / 2);
        if (reg_query_value_ex_w(key, pending_renames_value, nullptr, &type, reinterpret_cast<uint8_t*>(list.data()),
                                 &size) == 0) {
            list.resize(size / 2);
            if (!list.empty() && list.back() == 0) list.pop_back();
        } else {
            list.clear();
        }
    }
    list += u"\\??\\";
    list += existing;
    list.push_back(0);
    if (new_name && *new_name) {
        if (flags & movefile_replace_existing) list += u"!";
        list += u"\\??\\";
        list += new_name;
    }
    list.push_back(0);
    list.push_back(0);   // the end of the list
    st = reg_set_value_ex_w(key, pending_renames_value, 0, reg_multi_sz, reinterpret_cast<const uint8_t*>(list.data()),
                            uint32_t(list.size() * sizeof(char16_t)));
    reg_close_key(key);
    set_last_error(uint32_t(st));
    return st == 0;
}

}  // namespace win
