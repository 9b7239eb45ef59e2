// module_snapshot.cpp: the process's modules from dl_iterate_phdr: the span
// of each object's loadable segments is its image, the writable ones its
// data segments.
#include "platform/win32/crash/module_snapshot.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include <link.h>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace win {
namespace {

int add_module(dl_phdr_info* info, size_t, void* data)
{
    auto& list = *static_cast<std::vector<module_entry>*>(data);
    uint64_t low = std::numeric_limits<uint64_t>::max(), high = 0;
    module_entry entry;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0)
            continue;
        const uint64_t start = info->dlpi_addr + ph.p_vaddr;
        low = std::min(low, start);
        high = std::max(high, start + ph.p_memsz);
        if (ph.p_flags & PF_W)
            entry.data_segments.emplace_back(start, ph.p_memsz);
    }
    if (high <= low)
        return 0;
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (name.empty() && list.empty()) {
        std::error_code ec;
        name = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    }
    if (name.empty())
        return 0;
    entry.path = platform_module_path(name);
    entry.base = low;
    entry.size = uint32_t(std::min<uint64_t>(high - low, std::numeric_limits<uint32_t>::max()));
    list.push_back(std::move(entry));
    return 0;
}

}  // namespace

std::u16string platform_module_path(const std::string& host_path)
{
    const std::filesystem::path path(host_path);
    std::u16string out;
    const std::filesystem::path rel = path.lexically_relative(machine::root_path());
    const std::string first = rel.empty() ? std::string() : rel.begin()->string();
    if (first.size() == 1 && first[0] >= 'a' && first[0] <= 'z' &&
        machine::to_utf16(rel.lexically_relative(first).string(), out)) {
        out = std::u16string(1, char16_t(first[0] - 'a' + 'A')) + u":\\" + out;
    } else if (!machine::to_utf16(host_path, out)) {
        out.assign(host_path.begin(), host_path.end());
    }
    std::replace(out.begin(), out.end(), u'/', u'\\');
    return out;
}

std::vector<module_entry> module_snapshot()
{
    std::vector<module_entry> list;
    dl_iterate_phdr(add_module, &list);
    return list;
}

}  // namespace win
