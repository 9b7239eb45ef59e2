// service_state.cpp: the service's key in the registry, and its removal with
// the run files.
#include "platform/win32/service/service_state.h"

#include <string>

#include "platform/win32/registry/registry.h"

namespace win::scm {

// Builds a service's registry path, tests its deletion mark and erases the service. When a marked
// service reports stopped, set_service_status calls marked_for_delete and then remove_service,
// after its last status write, so that record goes too.
std::u16string service_key_path(std::u16string_view name)
{
    return u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
}

bool marked_for_delete(std::u16string_view name)
{
    hkey key = nullptr;
    const std::u16string path = service_key_path(name);
    if (reg_open_key_ex_w(hkey_local_machine, path.c_str(), 0, key_read, &key) != 0)
        return false;
    uint32_t value = 0, size = sizeof value, type = 0;
    // A missing value, another type or any number but 1 counts as unmarked, as does a key that
    // won't open.
    const bool marked = reg_query_value_ex_w(key, u"DeleteFlag", nullptr, &type, reinterpret_cast<uint8_t*>(&value),
                                             &size) == 0 &&
                        type == reg_dword && value == 1;
    reg_close_key(key);
    return marked;
}

namespace {

void delete_tree(hkey parent, const std::u16string& sub)
{
    hkey key = nullptr;
    if (reg_open_key_ex_w(parent, sub.c_str(), 0, key_all_access, &key) != 0)
        return;
    for (;;) {
        char16_t child[256];
        uint32_t length = 256;
        // Stays at index 0 because deleting a child renumbers the rest; counting up would skip
        // every second one.
        if (reg_enum_key_ex_w(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        delete_tree(key, std::u16string(child, length));
    }
    reg_close_key(key);
    // Comes after the loop, since reg_delete_key_w refuses a key that still has subkeys.
    reg_delete_key_w(parent, sub.c_str());
}

}  // namespace

void remove_service(std::u16string_view name)
{
    delete_tree(hkey_local_machine, service_key_path(name));
    std::error_code ec;
    // The error code keeps a failed removal from throwing.
    std::filesystem::remove(run_file(name, ".status"), ec);
    std::filesystem::remove(run_file(name, ".sock"), ec);
}

}  // namespace win::scm
