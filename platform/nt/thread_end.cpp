// thread_end.cpp: which image a thread-end hook belongs to.
#include "platform/nt/thread_end.h"

#include <link.h>

#include <cstdint>

namespace nt {

bool thread_end_hook::in_program_image(const void* address) noexcept
{
    struct probe {
        uintptr_t at;
        bool inside = false;
    } p{reinterpret_cast<uintptr_t>(address)};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* arg) {
            auto* p = static_cast<probe*>(arg);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && p->at >= begin && p->at < begin + segment.p_memsz) p->inside = true;
            }
            return 1;   // the program is the first object listed
        },
        &p);
    return p.inside;
}

}  // namespace nt
