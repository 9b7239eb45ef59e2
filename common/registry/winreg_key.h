// winreg_key.h: the programs' wrapper of a Win32 registry key with the
// typed, string and multi-string queries, writes and deletions (whole trees
// too) that the service core, the installation and the COM registration use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/registry/key_security.h"
#include "platform/win32/registry/registry.h"

namespace cl {

inline const win::hkey no_hkey = reinterpret_cast<win::hkey>(intptr_t(-1));

// One key at a time; opening another closes the one held. `status` is the
// Win32 result of the last operation (0 on success). A null root means
// HKEY_LOCAL_MACHINE.
struct winreg_key {
    winreg_key() = default;
    ~winreg_key();
    winreg_key(const winreg_key&) = delete;
    winreg_key& operator=(const winreg_key&) = delete;

    win::hkey hkey = no_hkey;
    int32_t status = 0;
};

bool winreg_open(winreg_key& key, const char16_t* sub_key, win::hkey root, uint32_t access);
bool winreg_create(winreg_key& key, const char16_t* sub_key, win::hkey root, uint32_t options, uint32_t access);
bool winreg_close(winreg_key& key);
void reg_key_release(winreg_key& key) noexcept;

// Exactly `size` bytes of the expected type; another size sets status 234,
// another type status 1.
bool winreg_query_value(winreg_key& key, const char16_t* name, void* buffer, uint32_t size, uint32_t type);
bool winreg_query_raw(winreg_key& key, const char16_t* name, void* buffer, uint32_t* size, uint32_t* type);
// A REG_SZ or REG_EXPAND_SZ value whole, without trailing NULs; the output
// is left as it was on failure.
bool winreg_query_string(winreg_key& key, const char16_t* name, std::u16string& out);
// The same in the ANSI code page; empty on failure.
bool winreg_query_narrow_string(winreg_key& key, const char16_t* name, std::string& out);
// The strings of a REG_MULTI_SZ value up to the first empty one.
bool winreg_query_multi_sz(winreg_key& key, const char16_t* name, std::vector<std::u16string>& out);
bool winreg_set_value(winreg_key& key, const char16_t* name, const void* data, uint32_t size, uint32_t type);
bool winreg_set_multi_sz(winreg_key& key, const char16_t* name, const std::vector<std::u16string>& texts);
// Creates or opens the key, writes the text as REG_SZ and closes it; true
// when the key could be had.
bool winreg_write_string(win::hkey root, const char16_t* sub_key, const char16_t* name, std::u16string_view text);
// Deletions are true when the value or key is gone or was never there.
bool winreg_delete_value(winreg_key& key, const char16_t* name);
bool winreg_delete_key(const char16_t* sub_key, win::hkey root);
bool winreg_delete_tree(winreg_key& parent, const char16_t* sub_key);
bool winreg_delete_key_tree(const char16_t* sub_key, win::hkey root);
// "Software" under HKEY_LOCAL_MACHINE opens for reading; a true answer is
// kept for the process.
bool hklm_software_readable();
// The three calls through which set_object_acl reads, merges and stores a
// list: the platform's own, or those a caller bound at run time.
struct acl_calls {
    decltype(&win::get_security_info) get = &win::get_security_info;
    decltype(&win::set_entries_in_acl_w) merge = &win::set_entries_in_acl_w;
    decltype(&win::set_security_info) set = &win::set_security_info;
};
// Adds one explicit entry for the SID to the object's access list: the
// rights of mask in the access mode (win::access_mode), inherited by sub-keys
// and objects when inherit is set. True when the new list was stored.
bool set_object_acl(win::handle object, win::se_object_type type, win::sid* trustee, uint32_t mask,
                    uint32_t mode, bool inherit, const acl_calls& calls = {});
// Gives the built-in Users group (S-1-5-32-545) the access on the key, which
// is opened with all access: set_object_acl on it. False when the key cannot
// be opened or the entry not stored.
bool grant_users_key_access(const char16_t* sub_key, win::hkey root, uint32_t access, uint32_t mode,
                            bool inherit);
inline bool grant_file_access(const char16_t* sub_key, win::hkey root, uint32_t access, uint32_t mode, bool inherit)
{
    return grant_users_key_access(sub_key, root, access, mode, inherit);
}

}  // namespace cl
#endif
