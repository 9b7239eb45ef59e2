// setup_registry.h: what setup adds to the registry key wrapper: the
// subkeys of an open key, a value's type, a narrow text written as REG_SZ,
// a value deleted by key path, and an open by a wide-string path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/registry/winreg_key.h"

namespace setup {

// The names in the key's index order; true when every name was read. The
// list takes the key's subkey count (entries not read stay as they were).
// The wrapper's status is left alone.
bool winreg_enum_subkeys(cl::winreg_key& key, std::vector<std::u16string>& names);
// True when the value exists (its type in type); the status stays in the
// wrapper (2 for a missing value).
bool reg_query_value(cl::winreg_key& key, const char16_t* name, uint32_t& type);
// The text in the ANSI code page, stored as REG_SZ.
bool reg_set_value(cl::winreg_key& key, const char16_t* name, const std::string& text);
// True when the value is gone: deleted, or not there. A null root is
// HKEY_LOCAL_MACHINE; a key that does not open gives false.
bool winreg_delete_key_value(const char16_t* key_path, win::hkey root, const char16_t* name);
bool reg_key_open_w(cl::winreg_key& key, const std::u16string& key_path, win::hkey root, uint32_t access);

}  // namespace setup
