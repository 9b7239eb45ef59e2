// registry.h: the Win32 registry calls over the machine's registry store,
// the same keys and values that the kernel's native calls see. Results are
// Win32 error numbers (0 for success); the last error is not touched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/machine/registry.h"
#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/time.h"

namespace win {

struct security_attributes;   // accepted and not applied

using hkey = handle;
using lstatus = int32_t;
inline const hkey hkey_classes_root = reinterpret_cast<hkey>(uintptr_t(0x80000000));
inline const hkey hkey_current_user = reinterpret_cast<hkey>(uintptr_t(0x80000001));
inline const hkey hkey_local_machine = reinterpret_cast<hkey>(uintptr_t(0x80000002));
inline const hkey hkey_users = reinterpret_cast<hkey>(uintptr_t(0x80000003));

inline constexpr uint32_t key_query_value = 0x0001;
inline constexpr uint32_t key_set_value = 0x0002;
inline constexpr uint32_t key_create_sub_key = 0x0004;
inline constexpr uint32_t key_enumerate_sub_keys = 0x0008;
inline constexpr uint32_t key_wow64_64key = 0x0100;
inline constexpr uint32_t key_wow64_32key = 0x0200;
inline constexpr uint32_t key_read = 0x20019;
inline constexpr uint32_t key_write = 0x20006;
inline constexpr uint32_t key_all_access = 0xF003F;

inline constexpr uint32_t reg_option_non_volatile = 0;
inline constexpr uint32_t reg_created_new_key = 1;
inline constexpr uint32_t reg_opened_existing_key = 2;

inline constexpr uint32_t reg_none = 0;
inline constexpr uint32_t reg_sz = 1;
inline constexpr uint32_t reg_expand_sz = 2;
inline constexpr uint32_t reg_binary = 3;
inline constexpr uint32_t reg_dword = 4;
inline constexpr uint32_t reg_multi_sz = 7;
inline constexpr uint32_t reg_qword = 11;

// The predefined keys: HKEY_LOCAL_MACHINE is "\Registry\Machine",
// HKEY_USERS "\Registry\User", HKEY_CURRENT_USER the host user's key below
// it and HKEY_CLASSES_ROOT "\Registry\Machine\SOFTWARE\Classes". A null or
// empty sub-key opens the key itself again.
lstatus reg_open_key_ex_w(hkey key, const char16_t* sub_key, uint32_t options, uint32_t desired, hkey* result);
// Makes every missing key of the sub-key path.
lstatus reg_create_key_ex_w(hkey key, const char16_t* sub_key, uint32_t reserved, const char16_t* class_name,
                            uint32_t options, uint32_t desired, const security_attributes* sa, hkey* result,
                            uint32_t* disposition);
lstatus reg_close_key(hkey key);
// RegQueryValueExW: without data only the size (and type) is told; a
// buffer too small gives error_more_data and the size needed.
lstatus reg_query_value_ex_w(hkey key, const char16_t* value_name, uint32_t* reserved, uint32_t* type,
                             uint8_t* data, uint32_t* data_size);
// A text value (REG_SZ, or REG_EXPAND_SZ unexpanded when expand_too) of
// at most max_chars characters, without its terminating NULs; false for a
// missing value, another type or a longer text.
bool reg_query_text(hkey key, const char16_t* name, std::u16string& out, bool expand_too = true,
                    uint32_t max_chars = 1023);
lstatus reg_set_value_ex_w(hkey key, const char16_t* value_name, uint32_t reserved, uint32_t type,
                           const uint8_t* data, uint32_t data_size);
lstatus reg_delete_value_w(hkey key, const char16_t* value_name);
// Tests inject failures here: asked before every value write with the
// value's name; a non-zero status fails the write with it. None by default.
struct registry_faults {
    virtual lstatus on_set_value(std::u16string_view name) { return 0; }

protected:
    ~registry_faults() = default;
};
void set_registry_faults(registry_faults* faults);
// A key without subkeys (error_access_denied otherwise, as the platform);
// an empty sub-key deletes the open key itself.
lstatus reg_delete_key_ex_w(hkey key, const char16_t* sub_key, uint32_t sam, uint32_t reserved);
lstatus reg_delete_key_w(hkey key, const char16_t* sub_key);
// Subkey and value names by index; error_no_more_items past the last. The
// name lengths are in units without the NUL, in and out.
lstatus reg_enum_key_ex_w(hkey key, uint32_t index, char16_t* name, uint32_t* name_length, uint32_t* reserved,
                          char16_t* class_name, uint32_t* class_length, filetime* last_write_time);
lstatus reg_enum_value_w(hkey key, uint32_t index, char16_t* value_name, uint32_t* value_name_length,
                         uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* data_size);
lstatus reg_query_info_key_w(hkey key, char16_t* class_name, uint32_t* class_length, uint32_t* reserved,
                             uint32_t* sub_keys, uint32_t* max_sub_key_length, uint32_t* max_class_length,
                             uint32_t* values, uint32_t* max_value_name_length, uint32_t* max_value_length,
                             uint32_t* security_descriptor_size, filetime* last_write_time);
lstatus reg_flush_key(hkey key);

// The store and key id behind an open or predefined key whose handle has the
// `needed` access; for the other calls on keys (their security).
lstatus reg_key_of(hkey key, uint32_t needed, std::shared_ptr<machine::registry_store>& store, machine::key_id& id);

}  // namespace win
