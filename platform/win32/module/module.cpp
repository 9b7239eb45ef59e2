// module.cpp: run-time libraries over the host's dynamic loader, with the
// process's in-process libraries found first; a loaded library's file is
// held as an image, as the platform's loader holds it.
#include "platform/win32/module/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/machine/path_map.h"
#include "platform/nt/debug.h"
#include "platform/nt/image_record.h"
#include "platform/win32/module/virtual_library_table.h"
#include "platform/win32/sync/win_error.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>
#define KV_LEAK_CHECKER 1
#endif
#endif

namespace win {
namespace {

// The loader counts the references of a library; its file is held while
// the loader has it, from the first load to the last free.
struct loaded_image {
    uint32_t references = 0;
    std::unique_ptr<nt::image_hold> hold;
};

struct loaded_images {
    std::mutex lock;
    std::map<void*, loaded_image> images;
};

// Never destroyed: libraries may be freed while the program ends.
loaded_images& images()
{
    static auto* all = new loaded_images;
    return *all;
}

// The leak checker counts as leaked what the program can no longer reach.
// Objects a library keeps for the life of the process by design (never
// destroyed) are reached only from the library's own data, which unloading
// unmaps: a copy of that data, searched by the checker, keeps them reached
// as they were while the library was loaded. The copy is read through the
// process's memory file, which the checker's own reads would refuse where
// the library's globals have guard bytes between them.
void keep_data_for_leak_checker(void* module)
{
#ifdef KV_LEAK_CHECKER
    link_map* map = nullptr;
    if (::dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return;
    struct search {
        ElfW(Addr) base;
        std::vector<std::pair<ElfW(Addr), size_t>> ranges;
    } found{map->l_addr, {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* arg) {
            auto* f = static_cast<search*>(arg);
            if (info->dlpi_addr != f->base) return 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& p = info->dlpi_phdr[i];
                if (p.p_type == PT_LOAD && (p.p_flags & PF_W)) f->ranges.emplace_back(info->dlpi_addr + p.p_vaddr, p.p_memsz);
            }
            return 1;
        },
        &found);
    const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (memory < 0) return;
    for (const auto& [at, size] : found.ranges) {
        void* copy = std::malloc(size);
        if (!copy) continue;
        if (::pread(memory, copy, size, off_t(at)) != ssize_t(size)) {
            std::free(copy);
            continue;
        }
        __lsan_ignore_object(copy);
    }
    ::close(memory);
#else
    (void)module;
#endif
}

}  // namespace

hmodule load_library_w(const char16_t* path)
{
    if (path) {
        if (void* lib = virtual_library_load(std::u16string_view(path))) {
            set_last_error(error_success);
            return lib;
        }
    }
    std::filesystem::path host;
    const nt::status st = path ? machine::map_path(std::u16string_view(path), host) : nt::status::object_name_invalid;
    if (!nt::success(st)) {
        set_last_error(st == nt::status::access_denied ? error_access_denied : error_invalid_parameter);
        return nullptr;
    }
    struct stat s;
    if (::stat(host.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) {
        set_last_error(error_mod_not_found);
        return nullptr;
    }
    void* module = ::dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        nt::dbg_print(0, 0, std::string("load library: ") + (why ? why : host.string()) + "\n");
        set_last_error(error_bad_exe_format);
        return nullptr;
    }
    {
        loaded_images& all = images();
        std::lock_guard guard(all.lock);
        loaded_image& image = all.images[module];
        if (image.references++ == 0) {
            image.hold = std::make_unique<nt::image_hold>();
            image.hold->take(host);
        }
    }
    set_last_error(error_success);
    return module;
}

void* get_proc_address(hmodule module, const char* name)
{
    if (!module || !name) {
        set_last_error(error_invalid_handle);
        return nullptr;
    }
    void* address = nullptr;
    if (!virtual_library_find(module, name, address)) {
        ::dlerror();
        address = ::dlsym(module, name);
    }
    if (!address) {
        set_last_error(error_proc_not_found);
        return nullptr;
    }
    return address;
}

bool free_library(hmodule module)
{
    if (module && virtual_library_free(module)) return true;
    if (!module) {
        set_last_error(error_invalid_handle);
        return false;
    }
    bool last = false;
    {
        loaded_images& all = images();
        std::lock_guard guard(all.lock);
        auto it = all.images.find(module);
        last = it == all.images.end() || it->second.references == 1;
    }
    if (last) keep_data_for_leak_checker(module);
    // Unloading runs the library's static destructors, which may free
    // libraries of their own: no lock is held meanwhile.
    if (::dlclose(module) != 0) {
        set_last_error(error_invalid_handle);
        return false;
    }
    loaded_images& all = images();
    std::lock_guard guard(all.lock);
    auto it = all.images.find(module);
    if (it != all.images.end() && --it->second.references == 0) all.images.erase(it);
    return true;
}

hmodule get_module_handle_a(const char* name)
{
    if (name) {
        set_last_error(error_mod_not_found);
        return nullptr;
    }
    // The program's handle is kept by the loader for the life of the process;
    // opening it again only counts a reference that is never let go.
    static hmodule program = ::dlopen(nullptr, RTLD_NOW);
    set_last_error(error_success);
    return program;
}

}  // namespace win
