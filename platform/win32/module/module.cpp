// module.cpp: run-time libraries over the host's dynamic loader, with the
// process's in-process libraries found first.
#include "platform/win32/module/module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/machine/path_map.h"
#include "platform/nt/debug.h"
#include "platform/win32/module/virtual_library_table.h"
#include "platform/win32/sync/win_error.h"

namespace win {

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
    if (!module || ::dlclose(module) != 0) {
        set_last_error(error_invalid_handle);
        return false;
    }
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
