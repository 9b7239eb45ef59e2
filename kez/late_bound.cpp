// late_bound.cpp: binding one library function by name.
#include "kez/late_bound.h"

#include "platform/win32/file/folders.h"

namespace kez {

namespace {

win::hmodule load(const std::u16string& name)
{
    if (name.find(u'\\') != std::u16string::npos)
        return win::load_library_w(name.c_str());
    // A bare name is searched in the system folder, then the Windows folder,
    // never in the current or the program's folder.
    for (auto folder : {win::get_system_directory_w, win::get_windows_directory_w}) {
        char16_t dir[261];
        const uint32_t n = folder(dir, 261);
        if (n == 0 || n >= 261)
            continue;
        std::u16string path(dir, n);
        if (path.back() != u'\\')
            path += u'\\';
        if (win::hmodule m = win::load_library_w((path + name).c_str()))
            return m;
    }
    return nullptr;
}

}  // namespace

dll_func::dll_func(std::u16string library_name, std::string procedure_name)
    : library(std::move(library_name)), procedure(std::move(procedure_name))
{
    module = load(library);
    if (!module)
        return;
    function = win::get_proc_address(module, procedure.c_str());
    if (!function) {
        win::free_library(module);
        module = nullptr;
    }
}

void dll_func::release()
{
    if (module)
        win::free_library(module);
    module = nullptr;
    function = nullptr;
}

}  // namespace kez
