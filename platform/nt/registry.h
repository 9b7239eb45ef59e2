// registry.h: the kernel's native registry calls ("\Registry\Machine\...",
// "\Registry\User\...") over the machine's registry store. Results come in
// the information records of the native calls, laid out byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt/object.h"

namespace nt {

// Key access rights.
inline constexpr uint32_t key_query_value = 0x0001;
inline constexpr uint32_t key_set_value = 0x0002;
inline constexpr uint32_t key_create_sub_key = 0x0004;
inline constexpr uint32_t key_enumerate_sub_keys = 0x0008;
inline constexpr uint32_t key_notify = 0x0010;
inline constexpr uint32_t key_create_link = 0x0020;
inline constexpr uint32_t key_wow64_64key = 0x0100;
inline constexpr uint32_t key_wow64_32key = 0x0200;
inline constexpr uint32_t key_read = 0x20019;
inline constexpr uint32_t key_write = 0x20006;
inline constexpr uint32_t key_all_access = 0xF003F;
inline constexpr uint32_t key_delete = 0x10000;

inline constexpr uint32_t reg_option_non_volatile = 0;
inline constexpr uint32_t reg_option_volatile = 1;
inline constexpr uint32_t reg_created_new_key = 1;
inline constexpr uint32_t reg_opened_existing_key = 2;

// Generic rights as key rights, the registry-view flags dropped.
uint32_t map_key_access(uint32_t access);

enum class key_value_information_class : uint32_t { basic = 0, full = 1, partial = 2 };
enum class key_information_class : uint32_t { basic = 0, node = 1, full = 2 };

// The records; names are UTF-16 without NUL, lengths in bytes.
struct key_value_basic_information {
    uint32_t title_index;
    uint32_t type;
    uint32_t name_length;
    char16_t name[1];
};
struct key_value_full_information {
    uint32_t title_index;
    uint32_t type;
    uint32_t data_offset;    // from the start of the record
    uint32_t data_length;
    uint32_t name_length;
    char16_t name[1];
};
struct key_value_partial_information {
    uint32_t title_index;
    uint32_t type;
    uint32_t data_length;
    uint8_t data[1];
};
struct key_basic_information {
    int64_t last_write_time;
    uint32_t title_index;
    uint32_t name_length;
    char16_t name[1];
};
struct key_full_information {
    int64_t last_write_time;
    uint32_t title_index;
    uint32_t class_offset;
    uint32_t class_length;
    uint32_t sub_keys;
    uint32_t max_name_len;
    uint32_t max_class_len;
    uint32_t values;
    uint32_t max_value_name_len;
    uint32_t max_value_data_len;
    char16_t class_name[1];
};
inline constexpr uint32_t key_value_partial_header = offsetof(key_value_partial_information, data);

// The key of a path: absolute ("\Registry\...") without a root, relative
// below an open key with one. Every call answers object_name_not_found for a
// missing key or value, key_deleted for a key removed under its handle,
// access_denied when the handle lacks the right.
status open_key(handle* out, uint32_t desired_access, const object_attributes& attributes);
// Opens or creates the key; the key above it must exist
// (object_name_not_found otherwise). disposition may be null.
status create_key(handle* out, uint32_t desired_access, const object_attributes& attributes,
                  uint32_t title_index, const unicode_string* class_name, uint32_t create_options,
                  uint32_t* disposition);
// A value into a record of the class. result_length gets the size the whole
// record needs; a buffer smaller than the record's fixed part gives
// buffer_too_small, one that holds the fixed part but not all of the name and
// data gives buffer_overflow with what fits.
status query_value_key(handle key, const unicode_string* value_name, key_value_information_class cls,
                       void* buffer, uint32_t length, uint32_t* result_length);
status enumerate_value_key(handle key, uint32_t index, key_value_information_class cls, void* buffer,
                           uint32_t length, uint32_t* result_length);
status enumerate_key(handle key, uint32_t index, key_information_class cls, void* buffer, uint32_t length,
                     uint32_t* result_length);
status query_key(handle key, key_information_class cls, void* buffer, uint32_t length, uint32_t* result_length);
status set_value_key(handle key, const unicode_string* value_name, uint32_t title_index, uint32_t type,
                     const void* data, uint32_t data_size);
status delete_value_key(handle key, const unicode_string* value_name);
// Deletes the key of the handle (needs delete access); cannot_delete while
// it has subkeys.
status delete_key(handle key);
status flush_key(handle key);

}  // namespace nt
