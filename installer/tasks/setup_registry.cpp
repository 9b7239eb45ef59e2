// setup_registry.cpp: setup's additions to the registry key wrapper.
#include "installer/tasks/setup_registry.h"

#include "common/text/convert.h"
#include "platform/win32/file/error_map.h"

namespace setup {

// Works on registry keys for setup: it lists subkeys, looks up a value's type, writes a text and
// opens by path through the key wrapper, and deletes a value through a handle of its own. The
// lookup and the write leave the Windows status in the wrapper, so a caller can tell why they
// failed; the listing and the delete report by return value alone.
bool winreg_enum_subkeys(cl::winreg_key& key, std::vector<std::u16string>& names)
{
    uint32_t count = 0, longest = 0;
    if (win::reg_query_info_key_w(key.hkey, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr) != 0)
        return false;
    names.resize(count);
    // The longest length excludes the terminator, so a 12-character name needs a buffer of 13.
    std::u16string buffer(size_t(longest) + 1, u'\0');
    for (uint32_t i = count; i-- > 0;) {
        // The call overwrites length with the characters it copied, so the full capacity is set
        // again for each index.
        uint32_t length = uint32_t(buffer.size());
        if (win::reg_enum_key_ex_w(key.hkey, i, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr) != 0)
            return false;
        names[i].assign(buffer.data(), length);
    }
    return true;
}

bool reg_query_value(cl::winreg_key& key, const char16_t* name, uint32_t& type)
{
    key.status = win::reg_query_value_ex_w(key.hkey, name, nullptr, &type, nullptr, nullptr);
    // More data still means that the value exists.
    return key.status == 0 || key.status == int32_t(win::error_more_data);
}

bool reg_set_value(cl::winreg_key& key, const char16_t* name, const std::string& text)
{
    const std::u16string wide = cl::to_wide(cl::cp_acp, text);
    // The size is in bytes with the terminator: 3 characters are stored as 8 bytes.
    key.status = win::reg_set_value_ex_w(key.hkey, name, 0, win::reg_sz,
                                         reinterpret_cast<const uint8_t*>(wide.c_str()),
                                         uint32_t((wide.size() + 1) * sizeof(char16_t)));
    return key.status == 0;
}

bool winreg_delete_key_value(const char16_t* key_path, win::hkey root, const char16_t* name)
{
    win::hkey key = nullptr;
    if (win::reg_open_key_ex_w(root ? root : win::hkey_local_machine, key_path, 0, win::key_all_access, &key) != 0)
        return false;
    const win::lstatus st = win::reg_delete_value_w(key, name);
    win::reg_close_key(key);
    return st == 0 || st == int32_t(win::error_file_not_found);
}

bool reg_key_open_w(cl::winreg_key& key, const std::u16string& key_path, win::hkey root, uint32_t access)
{
    return cl::winreg_open(key, key_path.c_str(), root, access);
}

}  // namespace setup
