// system_helpers.cpp: the small system helpers.
#include "common/system/system_helpers.h"

#if !KORVALUNE_KERNEL
#include <cstring>
#include <vector>

#include "common/dll/dll_cache.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/memory/task_memory.h"
#include "platform/win32/sync/win_error.h"
#include "platform/win32/version/file_version.h"

namespace cl {

// Gathers small wrappers that turn system calls and raw image bytes into simple results. The two
// copy functions allocate task memory that the caller owns and can hand to co_task_free through a
// holder. The image functions build on each other, with pe_subsystem reading behind the headers
// that pe_nt_headers finds. Failures come back as null, false, zero, an empty text or an error
// code, depending on the function.
char16_t* co_task_strdup(std::u16string_view text)
{
    // One extra unit for the NUL, two bytes per unit: "abc" takes 8 bytes.
    auto* copy = static_cast<char16_t*>(win::co_task_mem_alloc((text.size() + 1) * 2));
    if (!copy) return nullptr;
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(copy, text.data(), text.size() * 2);
    copy[text.size()] = 0;
    return copy;
}

// A null text is copied as an empty one, so a null result means only that the allocation failed.
char16_t* co_task_wcsdup(const char16_t* text)
{
    return co_task_strdup(text ? std::u16string_view(text) : std::u16string_view());
}

void co_task_free(co_task_ptr& holder)
{
    win::co_task_mem_free(holder.p);
    // Cleared so the holder does not keep a pointer to freed memory, and a second call does not
    // free it again.
    holder.p = nullptr;
}

win::hmodule main_module_handle()
{
    // A null name asks for the module the process was started from. The handle is fetched on the
    // first call and then kept.
    static const win::hmodule handle = win::get_module_handle_a(nullptr);
    return handle;
}

bool get_product_version(std::u16string_view path, uint32_t& major, uint32_t& minor, uint32_t* build)
{
    win::file_version v;
    // On failure the output arguments keep their old values.
    if (!win::get_file_product_version(path, v)) return false;
    major = v.major;
    minor = v.minor;
    if (build) *build = v.build;
    return true;
}

std::u16string own_module_path()
{
    std::vector<char16_t> buffer(260);
    for (;;) {
        // A result of 0 means failure and comes back as an empty path through the first condition
        // below.
        const uint32_t n = win::get_module_file_name_w(nullptr, buffer.data(), uint32_t(buffer.size()));
        // A cut path fills the buffer (less its NUL) and sets
        // error_insufficient_buffer: grow and ask again.
        if (n < buffer.size() - 1 || (n == buffer.size() - 1 && win::get_last_error() != win::error_insufficient_buffer))
            return std::u16string(buffer.data(), n);
        // Doubles from 260 to 520, 1040 and so on until the whole path fits.
        buffer.resize(buffer.size() * 2);
    }
}

// The base must point to a mapped image whose DOS header, and the place its offset leads to, can
// be read; no size is known here to check against.
const uint8_t* pe_nt_headers(const void* base)
{
    if (!base) return nullptr;
    const auto* image = static_cast<const uint8_t*>(base);
    if (image[0] != 0x4D || image[1] != 0x5A) return nullptr;
    int32_t offset;
    // Copied with memcpy, as the base carries no alignment promise for a 4-byte read.
    std::memcpy(&offset, image + 0x3C, 4);
    const uint8_t* nt = image + offset;
    return nt[0] == 0x50 && nt[1] == 0x45 ? nt : nullptr;
}

uint16_t pe_subsystem(const void* base)
{
    const uint8_t* nt = pe_nt_headers(base);
    if (!nt) return 0;
    // Signature (4), file header (20), then the optional header, whose
    // Subsystem field lies at offset 68 in both the 32- and 64-bit forms.
    uint16_t subsystem;
    // The field thus lies 92 bytes after the PE signature.
    std::memcpy(&subsystem, nt + 4 + 20 + 68, 2);
    return subsystem;
}

std::string service_start_type_name(uint32_t start_type)
{
    static const char* const names[] = {"boot", "system", "automatic", "manual", "disabled"};
    // 2 gives "automatic"; 5, past the table, gives "5".
    return start_type < 5 ? names[start_type] : std::to_string(start_type);
}

uint32_t ras_enum_entries(const char16_t* reserved, const char16_t* phone_book, void* entries, uint32_t* size,
                          uint32_t* count)
{
    using ras_enum_entries_w = uint32_t(const char16_t*, const char16_t*, void*, uint32_t*, uint32_t*);
    // Static, so the library is bound once and later calls reuse the result.
    static static_dll_func bound(u"RASAPI32.DLL", "RasEnumEntriesW");
    if (!bound) return error_call_not_implemented;
    return bound.as<ras_enum_entries_w>()(reserved, phone_book, entries, size, count);
}

void to_unicode_string(std::u16string& text, nt::unicode_string& out)
{
    out.buffer = text.data();
    // Lengths are in bytes and leave out the NUL: three characters give 6. The 16-bit field holds
    // at most 32767 characters.
    out.length = out.maximum_length = uint16_t(text.size() * 2);
}

}  // namespace cl
#endif
