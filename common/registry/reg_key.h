// reg_key.h: the library's key wrapper over the native registry calls, in
// the driver and in the programs alike: one open key handle and the status
// of its last operation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address/address.h"
#include "common/sync/build.h"
#include "platform/machine/registry.h"
#include "platform/nt/object.h"

namespace cl {

inline const nt::handle no_key_handle = reinterpret_cast<nt::handle>(intptr_t(-1));

// Registry value types, as the registry stores them.
using machine::reg_binary;
using machine::reg_dword;
using machine::reg_expand_sz;
using machine::reg_multi_sz;
using machine::reg_none;
using machine::reg_qword;
using machine::reg_sz;

// A key object is a local of the operation that uses it. Operations return
// success as a bool and leave the NT status in `status`; a missing key or
// value always gives STATUS_OBJECT_NAME_NOT_FOUND.
struct reg_key {
    reg_key() = default;
    ~reg_key();
    reg_key(const reg_key&) = delete;
    reg_key& operator=(const reg_key&) = delete;

    // The programs' read: the string value of that name under the open
    // key, or the default when it cannot be read.
    std::u16string read_string(const char16_t* name, std::u16string_view def);

    nt::handle handle = no_key_handle;
    int32_t status = 0;
};

// Opens an existing key, closing a held one first. With a parent handle the
// path is relative to it; without one a path that starts with "\Registry\"
// (exact case in the driver, any case in the programs) is taken as it is and
// any other gets "\Registry\Machine\" in front.
bool reg_key_open(reg_key& key, const char16_t* path, nt::handle parent, uint32_t access);
bool reg_key_open_wstring(reg_key& key, const std::u16string& path, nt::handle parent, uint32_t access);
// Opens the key, creating it and every missing key above it.
bool reg_key_create(reg_key& key, const char16_t* path, nt::handle parent, uint32_t options, uint32_t access);
bool reg_key_close(reg_key& key);
// Writes the key to disk (the boot guard needs it there).
bool reg_key_flush(reg_key& key);

// A fixed-size value: true only when it holds at least `size` bytes of the
// expected type (buffer_too_small when shorter, unsuccessful for another
// type); at most `size` bytes are copied.
bool reg_key_query(reg_key& key, const char16_t* name, void* buffer, uint32_t size, uint32_t type);
// A REG_SZ or REG_EXPAND_SZ value as it is stored, terminating NULs kept.
// The driver keeps at most its first 256 bytes; the programs all of it.
bool reg_key_query_string_raw(reg_key& key, const char16_t* name, std::u16string& out);
bool reg_key_query_wstring(reg_key& key, std::u16string_view name, std::u16string& out);
// The same without trailing NULs: the string query callers use.
bool reg_key_query_string(reg_key& key, const char16_t* name, std::u16string& out);
// The whole string in both builds, for values that may be longer than the
// driver's 256 bytes (install paths).
bool reg_key_query_string_full(reg_key& key, const char16_t* name, std::u16string& out);
// The programs' name for the whole-string query (NULs kept).
bool reg_key_query(reg_key& key, const char16_t* name, std::u16string& out);
// REG_SZ values holding an address; text too long for an address fails.
bool reg_key_query_ip_adr(reg_key& key, const char16_t* name, ip_adr& out);
bool reg_key_query_ipv6_adr(reg_key& key, const char16_t* name, ipv6_adr& out);

bool reg_key_set(reg_key& key, const char16_t* name, const void* data, uint32_t size, uint32_t type);
// Narrow text (ANSI) written as REG_SZ with its NUL.
bool reg_key_set_string(reg_key& key, const char16_t* name, std::string_view text);
bool reg_key_set_ip_adr(reg_key& key, const char16_t* name, const ip_adr& a);
bool reg_key_set_ipv6_adr(reg_key& key, const char16_t* name, const ipv6_adr& a);
bool reg_key_delete_value(reg_key& key, const char16_t* name);

#if KORVALUNE_KERNEL
// Whether the window manager's kernel module is loaded; a true answer is
// kept. The driver's settings loader waits for it.
bool win32k_loaded();
#endif

}  // namespace cl
