// nt_system.cpp: routine and module look-ups through the kernel's system
// information call, found by name as the driver finds it.
#include "common/registry/nt_system.h"

#if KORVALUNE_KERNEL
#include <cstring>
#include <string>
#include <vector>

#include "common/strutil/compare.h"
#include "platform/nt/process.h"

namespace cl {

void* get_system_routine(const char16_t* name)
{
    nt::owned_unicode_string us(name ? name : u"");
    return nt::get_system_routine_address(us.get());
}

void* find_system_module(const char* file_name)
{
    auto query = reinterpret_cast<nt::query_system_information_fn>(get_system_routine(u"ZwQuerySystemInformation"));
    if (!query || !file_name) return nullptr;
    uint32_t size = 0;
    query(nt::system_module_information, nullptr, 0, &size);
    if (size == 0) return nullptr;
    // Twice the size: modules may load between the two calls.
    std::vector<uint8_t> buffer(size_t(size) * 2, 0);
    if (!nt::success(query(nt::system_module_information, buffer.data(), uint32_t(buffer.size()), &size)))
        return nullptr;
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), 4);
    size_t fit = (buffer.size() - 8) / sizeof(nt::rtl_process_module_information);
    for (uint32_t i = 0; i < count && i < fit; ++i) {
        nt::rtl_process_module_information m;
        std::memcpy(&m, buffer.data() + 8 + i * sizeof m, sizeof m);
        m.full_path_name[sizeof m.full_path_name - 1] = 0;
        size_t at = m.offset_to_file_name < sizeof m.full_path_name ? m.offset_to_file_name : 0;
        const char* name = m.full_path_name + at;
        if (strnicmp_len(name, std::strlen(name), file_name, std::strlen(file_name)) == 0) return m.image_base;
    }
    return nullptr;
}

}  // namespace cl
#endif
