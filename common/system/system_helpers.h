// system_helpers.h: small helpers over the system: task-memory copies of
// texts, the program's module handle and path, the subsystem of a loaded
// image, service start-type names, the late-bound RAS entry list and
// counted-string views.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/nt/object.h"
#include "platform/win32/module/module.h"

namespace cl {

// Copies of a text with its NUL in task memory; null when that fails.
char16_t* co_task_strdup(std::u16string_view text);
char16_t* co_task_wcsdup(const char16_t* text);
// Holds a task-memory pointer; co_task_free gives it back.
struct co_task_ptr {
    void* p = nullptr;
};
void co_task_free(co_task_ptr& holder);

// The running program's module (not the shared library's), set at load.
win::hmodule main_module_handle();

// The program's full path; empty when the system cannot tell.
std::u16string own_module_path();
// The product version of the file's version resource (major, minor and, when
// asked for, build); false when the file has none.
bool get_product_version(std::u16string_view path, uint32_t& major, uint32_t& minor, uint32_t* build = nullptr);

// The NT headers of a loaded image ("MZ", then "PE" where the DOS header's
// offset at 0x3C points), or null. Only those two byte pairs are checked.
const uint8_t* pe_nt_headers(const void* base);
// The optional header's Subsystem field; 0 for a null base or no headers.
uint16_t pe_subsystem(const void* base);
inline constexpr uint16_t image_subsystem_windows_cui = 3;

// "boot", "system", "automatic", "manual", "disabled", else the number.
std::string service_start_type_name(uint32_t start_type);

// RasEnumEntriesW, bound from "RASAPI32.DLL" on first use; 120 when it
// cannot be bound.
inline constexpr uint32_t error_call_not_implemented = 120;
uint32_t ras_enum_entries(const char16_t* reserved, const char16_t* phone_book, void* entries, uint32_t* size,
                          uint32_t* count);

// A counted-string view of the text's storage, valid while it is unchanged.
void to_unicode_string(std::u16string& text, nt::unicode_string& out);

}  // namespace cl
#endif
